"""The documents say what the code does: the repository as it is, and each check shown to find
the fault it is there for on a copy of the text with that fault put in."""

import os
import re

import pytest

from check_docs import (all_faults, check_boxes, check_check_boxes, check_keys, check_links, check_make_targets,
                        man_key_rows, readme_key_rows)

ROOT = os.environ.get("VARNOLDE_SOURCE",
                      os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def test_the_documents_match_the_code():
    assert all_faults(ROOT) == []


@pytest.fixture(scope="module")
def sources():
    return {"keys": read("input/key_table.cpp"), "window": read("app/app.cpp"),
            "readme": read("README.md"), "man": read("packaging/varnolde.1"),
            "makefile": read("Makefile")}


def readme_keys_faults(s, readme):
    return check_keys(s["keys"], readme_key_rows(readme), "README.md")


def man_keys_faults(s, man):
    return check_keys(s["keys"], man_key_rows(man), "varnolde.1")


@pytest.mark.parametrize("fault, pattern, replacement, expected", [
    pytest.param("a key row dropped", r"^\| \| W \|.*\n", "", "white_balance_up", id="row missing"),
    pytest.param("a key dropped from its row", r"^\| 0 \| `0`, A \|", "| 0 | A |", "focus_down",
                 id="main keyboard digit missing"),
    pytest.param("the keypad column emptied", r"^\| 8 \| `8` \|", "| | `8` |", "tilt_up", id="keypad key missing"),
    pytest.param("a key of another command", r"^\| 2 \| `2` \|", "| 2 | `2`, `8` |", "tilt_down",
                 id="key of another row"),
    pytest.param("a letter changed", r"^\| \| Q \|", "| | K |", "white_balance_down", id="wrong letter"),
    pytest.param("an arrow key dropped", r"`4`, Left", "`4`", "pan_left", id="arrow missing"),
])
def test_the_readme_key_check_finds(sources, fault, pattern, replacement, expected):
    broken, count = re.subn(pattern, replacement, sources["readme"], count=1, flags=re.M)
    assert count == 1, f"the README no longer has the text this case breaks ({fault})"
    faults = readme_keys_faults(sources, broken)
    assert any(expected in f for f in faults), faults


@pytest.mark.parametrize("pattern, replacement, expected", [
    pytest.param(r'^\.B W\n', ".B V\n", "white_balance_up", id="wrong letter"),
    pytest.param(r'^\.BR "Keypad \." ", " \. ", " D\n', '.BR "Keypad ." ", " D\n', "focus_up",
                 id="key missing"),
    pytest.param(r'^\.B Escape\n', ".B Esc\n", "stop", id="misnamed key"),
])
def test_the_manual_key_check_finds(sources, pattern, replacement, expected):
    broken, count = re.subn(pattern, replacement, sources["man"], count=1, flags=re.M)
    assert count == 1
    faults = man_keys_faults(sources, broken)
    assert any(expected in f for f in faults), faults


def test_a_new_key_in_the_table_is_a_fault_until_documented(sources):
    row = '{ KeyCommand::toggle_record, {}, { "r" }, {}, {}, { "r" } },'
    assert row in sources["keys"]
    added = sources["keys"].replace(row, row + '\n        { KeyCommand::zoom_reset, {}, { "z" }, {}, {}, { "z" } },')
    rows = int(re.search(r"std::array<KeyRow, (\d+)>", added).group(1))
    added = added.replace(f"std::array<KeyRow, {rows}>", f"std::array<KeyRow, {rows + 1}>")
    for faults in (readme_keys_faults({**sources, "keys": added}, sources["readme"]),
                   man_keys_faults({**sources, "keys": added}, sources["man"])):
        assert any("zoom_reset" in f and "Z" in f for f in faults), faults


def test_a_key_row_of_an_unknown_form_is_a_fault(sources):
    row = '{ KeyCommand::toggle_record, {}, { "r" }, {}, {}, { "r" } },'
    wrapped = sources["keys"].replace(row, row.replace(", {}, {}, {", ",\n            {}, {}, {"))
    faults = check_keys(wrapped, readme_key_rows(sources["readme"]), "README.md")
    assert len(faults) == 1 and "teach check_docs.py the new form of a row" in faults[0], faults


def test_a_check_box_made_in_an_unknown_way_is_a_fault(sources):
    # One check box more declared than the window's source makes in the ways the check knows.
    declared = len(check_boxes(sources["window"])) + 1
    faults = check_check_boxes(sources["window"], sources["readme"], sources["man"], declared=declared)
    assert len(faults) == 1 and "teach check_docs.py how the others are made" in faults[0], faults


def test_a_new_check_box_is_a_fault_until_documented(sources):
    added = sources["window"].replace('bind_check(peaking_check, QStringLiteral("Peaking"), peaking);',
                                      'bind_check(peaking_check, QStringLiteral("Peaking"), peaking);\n'
                                      '    bind_check(grid_check, QStringLiteral("Grid lines"), grid);')
    assert added != sources["window"]
    faults = check_check_boxes(added, sources["readme"], sources["man"])
    assert sorted(faults) == ["README.md: the check box 'Grid lines' is in none of its tables",
                              "varnolde.1: the check box 'Grid lines' is not named in bold"]


def test_a_check_box_named_outside_the_tables_is_a_fault(sources):
    readme = re.sub(r"^\| Mirror \|.*\n", "", sources["readme"], flags=re.M)
    man = re.sub(r"^\.B Mirror\n", "", sources["man"], flags=re.M)
    assert check_check_boxes(sources["window"], readme, man) == [
        "README.md: the check box 'Mirror' is in none of its tables",
        "varnolde.1: the check box 'Mirror' is not named in bold"]


def test_a_link_to_a_missing_file_is_a_fault(tmp_path):
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "here.md").write_text("x")
    (tmp_path / "docs" / "picture.png").write_text("x")
    (tmp_path / "README.md").write_text(
        "[ok](docs/here.md) ![ok](docs/picture.png) [anchor](#keys) [web](https://example.org/x)\n"
        "[ok with anchor](docs/here.md#top) [gone](docs/gone.md)\n"
        "```\n[in code](not/a/link.md)\n```\n")
    (tmp_path / "docs" / "more.md").write_text("[up](../README.md) [gone](../tools/none.py)")
    assert check_links(str(tmp_path), ["README.md", "docs/more.md"]) == [
        "README.md: the link docs/gone.md points at nothing",
        "docs/more.md: the link ../tools/none.py points at nothing"]


def test_a_make_target_the_makefile_lacks_is_a_fault(sources):
    readme = sources["readme"] + "\nRun `make docs-site` and make run.\n"
    assert check_make_targets(readme, sources["makefile"]) == [
        "README.md names `make docs-site`, which the Makefile does not have"]
    makefile = sources["makefile"].replace("\ndemo: build", "\ndemo-gone: build")
    assert check_make_targets(sources["readme"], makefile) == [
        "README.md names `make demo`, which the Makefile does not have"]
