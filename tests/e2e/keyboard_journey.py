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

    # Space applies it; the focus stays on its button.
    app.press("space")
    state = app.wait_for(lambda s: s["widgets"][MACHINE]["checked"] and
                         s["widgets"]["pushButtonStart"]["enabled"] and
                         s["progress"]["format"] == applied or "messageBox" in s,
                         timeout, "the first language applied by Space")
    test.assertNotIn("messageBox", state)
    test.assertEqual(state["focus"], MACHINE)
    test.assertTrue(state["widgets"]["restoreCheckbox"]["checked"])
    test.assertArchive(sandbox.hashes["result_EN_M"])

    # Space again undoes it, and "Restore original on close" stays ticked.
    app.press("space")
    state = app.wait_for(lambda s: not s["widgets"][MACHINE]["checked"] and
                         s["progress"]["format"] == restored or "messageBox" in s,
                         timeout, "the original restored by a second Space")
    test.assertNotIn("messageBox", state)
    test.assertEqual(state["focus"], MACHINE)
    test.assertTrue(state["widgets"]["restoreCheckbox"]["checked"])
    test.assertArchive(sandbox.hashes["source"])

    # Tab to the next language, Enter applies it.
    app.press("Tab")
    app.wait_for(lambda s: s["focus"] == ENGLISH, 30, "the focus on the next language")
    app.press("Return")
    state = app.wait_for(lambda s: s["widgets"][ENGLISH]["checked"] and
                         s["widgets"]["pushButtonStart"]["enabled"] and
                         s["progress"]["format"] == applied or "messageBox" in s,
                         timeout, "the next language applied by Enter")
    test.assertNotIn("messageBox", state)
    test.assertEqual(state["focus"], ENGLISH)
    test.assertArchive(sandbox.hashes["result_EN"])

    # Tab reaches every control in order and comes round again.
    seen = []
    for expected in TAB_ORDER[1:]:
        app.press("Tab")
        seen.append(app.wait_for(lambda s, e=expected: s["focus"] == e, 30,
                                 "the focus on " + expected)["focus"])
    test.assertEqual(seen, TAB_ORDER[1:])
    test.assertTrue(app.widget("restoreCheckbox")["checked"])
    test.assertArchive(sandbox.hashes["result_EN"])
