"""The keyboard-only journey, shared by the Linux and the Windows end-to-end tests: the real
program driven by key presses alone, on the real keyboard of the virtual display."""

ENGLISH, MACHINE, RUSSIAN = "pushButtonEnglish", "pushButtonEnglish_2", "pushButtonRussian"

# Top to bottom, left to right, from the first language round to it again.
TAB_ORDER = [ENGLISH, RUSSIAN, "pushButtonStart", "restoreCheckbox", "donateLabel",
             "lineEditGameFolder", "toolButtonGameFolder", "toolButtonFindGame", MACHINE, ENGLISH]


def run(test, app, applied, restored, timeout=180):
    """test: the TestCase (its assertArchive and sandbox); applied and restored: the progress bar's
    texts after an application and after a restore, in the window's language."""
    sandbox = test.sandbox
    # The focus starts on the first language, not on the check box.
    app.wait_for(lambda s: s["focus"] == MACHINE and s["widgets"][MACHINE]["enabled"], 60,
                 "the keyboard focus on the first language")

    def key_on_language(key, button, checked, bar, result, what):
        """Presses key on the focused language button and waits for the outcome: the button
        checked (or not), the bar's text, the focus still on it, the check box still ticked."""
        app.press(key)
        state = app.wait_for(lambda s: s["widgets"][button]["checked"] == checked and
                             s["widgets"]["pushButtonStart"]["enabled"] == checked and
                             s["progress"]["format"] == bar or "messageBox" in s,
                             timeout, what)
        test.assertNotIn("messageBox", state)
        test.assertEqual(state["focus"], button)
        test.assertTrue(state["widgets"]["restoreCheckbox"]["checked"])
        test.assertArchive(sandbox.hashes[result])

    # Space applies it; the focus stays on its button.
    key_on_language("space", MACHINE, True, applied, "result_EN_M",
                    "the first language applied by Space")
    # Space again undoes it, and "Restore original on close" stays ticked.
    key_on_language("space", MACHINE, False, restored, "source",
                    "the original restored by a second Space")
    # Tab to the next language, Enter applies it.
    app.press("Tab")
    app.wait_for(lambda s: s["focus"] == ENGLISH, 30, "the focus on the next language")
    key_on_language("Return", ENGLISH, True, applied, "result_EN",
                    "the next language applied by Enter")

    # Tab reaches every control in order and comes round again.
    seen = []
    for expected in TAB_ORDER[1:]:
        app.press("Tab")
        seen.append(app.wait_for(lambda s, e=expected: s["focus"] == e, 30,
                                 "the focus on " + expected)["focus"])
    test.assertEqual(seen, TAB_ORDER[1:])
    test.assertTrue(app.widget("restoreCheckbox")["checked"])
    test.assertArchive(sandbox.hashes["result_EN"])
