"""The main window as the user first sees it, with and without a camera."""

from varnolde_driver import Session, wait_until


def test_window_opens_titled_varnolde_and_ready():
    with Session(None) as s:
        assert s.title() == "Varnolde"
        assert s.status() == "Ready"
        assert s.combo("resolution") == "1920x1080"
        assert s.focus_text() == "200"
        assert s.checked("Mirror") and s.checked("Autofocus")
        assert s.close() == 0


def test_no_camera_offers_default_and_start_asks_for_a_camera():
    with Session(None) as s:
        assert s.combo_items("camera") == ["0: Default"]
        assert s.combo("camera") == ""
        s.press("Start")
        assert s.wait_dialog() == ("Select Camera", "Please select a camera first.")
        s.dismiss()
        assert s.status() == "Ready"
        assert s.close() == 0


def test_a_box_opened_over_another_is_answered_first_and_the_one_behind_after_it():
    """Buttons pressed through the accessibility tree reach the window behind an open box, as a
    screen reader's do: each opens a box over the last. The newest is in front; answering it
    shows the one behind, which its own button then closes, and the window answers again."""
    with Session(None) as s:
        s.press("Record (R)")
        assert s.wait_dialog() == ("Record", "Start camera first.")
        s.press("Start")
        wait_until(lambda: s.dialog() == ("Select Camera", "Please select a camera first."), 5,
                   "the second box in front")
        assert [box[2] for box in s.boxes()] == [True, True]
        s.dismiss()
        assert s.dialog() == ("Record", "Start camera first.")
        s.dismiss()
        assert s.dialog() is None and s.boxes() == []
        assert s.status() == "Ready"
        assert s.close() == 0
