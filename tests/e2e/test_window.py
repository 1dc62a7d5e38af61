"""The main window as the user first sees it, with and without a camera."""

from varnolde_driver import Session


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
