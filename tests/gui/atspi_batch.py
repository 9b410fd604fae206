#!/usr/bin/env python3
"""A whole batch as a screen-reader user does it, over AT-SPI: the real program
on a simulated bay, every step's accessible tree read and checked (each control
has a role, a name and its states), controls worked through their actions, the
folder dialog answered with key presses.
  atspi_batch.py PATH/TO/quillmere PATH/TO/quillmere-bay WORKDIR
Run inside a session bus with DISPLAY set. Exit status 77 when AT-SPI cannot
run here (no pyatspi, or the program never shows up on the accessibility bus)."""
import os
import subprocess
import sys
import time

try:
    import pyatspi
except ImportError:
    print("SKIP: python3-pyatspi is not installed")
    sys.exit(77)

SKIP = 77
CONTROLS = {"push button", "check box", "radio button", "text", "entry", "combo box", "toggle button"}
app_bin, bay_bin, work = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, flush=True)


def wait_for(what, predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = predicate()
        except Exception:  # the tree changes under the walk
            value = None
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def states_of(node):
    s = node.getState()
    return {
        "checked": s.contains(pyatspi.STATE_CHECKED),
        "checkable": s.contains(pyatspi.STATE_CHECKABLE),
        "sensitive": s.contains(pyatspi.STATE_SENSITIVE),
        "showing": s.contains(pyatspi.STATE_SHOWING),
        "focusable": s.contains(pyatspi.STATE_FOCUSABLE),
    }


def walk(node, out, depth=0):
    if node is None or depth > 80:
        return out
    try:
        st = states_of(node)
        role = node.getRoleName()
    except Exception:
        return out
    if depth > 1 and not st["showing"]:
        return out
    out.append((node, role, node.name or "", node.description or "", st))
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), out, depth + 1)
    return out


def app_node():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = desktop.getChildAtIndex(i)
        if a is not None and (a.name or "").lower().startswith("quillmere"):
            return a
    return None


def find(app, role, name, exact=True):
    for node, r, n, _, st in walk(app, []):
        if r == role and (n == name if exact else n.startswith(name)):
            return node
    return None


def press(app, role, name, exact=True):
    node = wait_for(role + " " + repr(name), lambda: find(app, role, name, exact))
    node.queryAction().doAction(0)


def check_step(app, step):
    """Every control named; disabled ones say so; check boxes and radio buttons
    report that they can be checked. Returns the controls."""
    controls = [(r, n, d, st) for _, r, n, d, st in walk(app, []) if r in CONTROLS]
    if not controls:
        fail("step %d: no controls at all" % step)
    for r, n, d, st in controls:
        if not n.strip():
            fail("step %d: a %s without a name" % (step, r))
        if not st["sensitive"] and "unavailable" not in d.lower() and r != "text":
            fail("step %d: %s %r is disabled but does not say so (%r)" % (step, r, n, d))
        if r == "push button" and n == "Continue" and step in (1, 2, 3) and "unavailable" in d.lower() and st["sensitive"]:
            pass  # shown as unavailable through its description; see wait for "the measured folder"
    headings = [n for _, r, n, _, _ in walk(app, []) if r == "heading" and n]
    if not headings:
        fail("step %d: no heading" % step)
    print("step %d: %d controls, headings %s" % (step, len(controls), headings), flush=True)
    for r, n, d, st in controls:
        flags = ",".join(k for k in ("checked", "sensitive") if st[k])
        print("   %-12s %-60r %s%s" % (r, n, flags, (" -- " + d) if d else ""), flush=True)
    return controls


def key_return():
    pyatspi.Registry.generateKeyboardEvent(36, None, pyatspi.KEY_PRESSRELEASE)  # Return on an X keyboard


def note(message):
    print("... " + message, flush=True)


def main():
    bay = os.path.join(work, "bay")
    src = os.path.join(work, "Talks")
    os.makedirs(os.path.join(src, "slides"))
    with open(os.path.join(src, "talk.txt"), "w") as f:
        f.write("Opening talk.\n")
    subprocess.run([bay_bin, "create", bay], check=True, stdout=subprocess.DEVNULL)

    def add(media, size, *options):
        return subprocess.run([bay_bin, "add", bay, "--media", media, "--size", size,
                               "--mount-delay", "0.05", *options],
                              check=True, capture_output=True, text=True).stdout.strip()

    kingston = add("Quill Test Stick", "16G")
    busy = add("Busy Stick", "8G", "--eject-busy", "4")
    env = dict(os.environ, QUILLMERE_BAY=bay, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               QT_QPA_PLATFORM="xcb", XDG_STATE_HOME=os.path.join(work, "state"))
    env.pop("QT_QPA_PLATFORMTHEME", None)
    env.pop("XDG_CURRENT_DESKTOP", None)
    log = open(os.path.join(work, "app.log"), "w")
    proc = subprocess.Popen([app_bin], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        try:
            app = wait_for("the program on the accessibility bus",
                           lambda: app_node() or (proc.poll() is not None and "died"), 60)
        except AssertionError:
            if os.environ.get("CI") == "true":
                fail("the program never showed up on the accessibility bus")
                return 1
            print("SKIP: the program never showed up on the accessibility bus")
            return SKIP
        if app == "died":
            # Its display answered a moment ago, so this is the program's own
            # failure where CI runs; elsewhere nothing to learn about access here.
            log.flush()
            with open(os.path.join(work, "app.log")) as f:
                why = (f.read().strip().splitlines() or ["?"])[0]
            if os.environ.get("CI") == "true":
                fail("the program could not start: " + why)
                return 1
            print("SKIP: the program could not start here: " + why)
            return SKIP

        # Step 1: the drop card opens the toolkit's folder dialog, answered by keys.
        wait_for("step 1", lambda: find(app, "heading", "Choose the source folder", False) or
                 find(app, "push button", "Drop a folder here"))
        check_step(app, 1)
        card = find(app, "push button", "Drop a folder here")
        card.queryComponent().grabFocus()
        key_return()
        dialog = wait_for("the folder dialog", lambda: next(
            (n for n, r, _, _, _ in walk(app, []) if r in ("dialog", "file chooser")), None))
        edit = wait_for("the dialog's name field", lambda: next(
            (n for n, r, _, _, st in walk(dialog, []) if r == "text" and st["showing"]), None))
        note("folder dialog: %s, field %r" % (dialog.name, edit.name))
        edit.queryEditableText().setTextContents(src)
        edit.queryComponent().grabFocus()
        key_return()
        # Qt 6.4 leaves a disabled Quick control "sensitive"; its description says it.
        wait_for("the measured folder", lambda: find(app, "push button", "Continue") and
                 "unavailable" not in find(app, "push button", "Continue").description.lower())
        note("folder measured")
        press(app, "push button", "Continue")

        # Step 2.
        wait_for("step 2", lambda: find(app, "radio button", "ExFAT"))
        controls = check_step(app, 2)
        if not any(r == "radio button" and n == "ExFAT" and st["checked"] for r, n, _, st in controls):
            fail("step 2: ExFAT is not reported checked")
        press(app, "push button", "Continue")

        # Step 3: drive rows are check boxes named with name, size and identifier.
        # A row's name ends with the drive's identifier.
        def row(node):
            return next((n for n, r, nm, _, _ in walk(app, []) if r == "check box" and nm.endswith(", " + node)), None)

        wait_for("step 3 drives", lambda: row(kingston) and row(busy))
        check_step(app, 3)
        for node in (kingston, busy):
            row(node).queryAction().doAction(0)
        wait_for("two ticked rows", lambda: len([1 for _, r, _, _, st in walk(app, [])
                                                  if r == "check box" and st["checked"]]) == 2)
        controls = [c for c in check_step(app, 3) if c[0] == "check box" and c[3]["checked"]]
        if len(controls) != 2:
            fail("step 3: %d rows reported checked, not 2" % len(controls))
        for r, n, d, st in controls:
            if not (n.endswith(", " + kingston) or n.endswith(", " + busy)) or " GB, " not in n:
                fail("step 3: row name %r lacks its size or identifier" % n)
        press(app, "push button", "Continue")

        # Step 4 and the confirmation.
        wait_for("step 4", lambda: find(app, "push button", "Erase & start"))
        check_step(app, 4)
        press(app, "push button", "Erase & start")
        dlg = wait_for("the confirmation", lambda: next(
            (n for n, r, nm, _, _ in walk(app, []) if r == "dialog" and nm), None))
        buttons = [(r, n) for _, r, n, _, _ in walk(dlg, []) if r == "push button"]
        if ("push button", "Cancel") not in buttons:
            fail("the confirmation has no named Cancel: %r" % buttons)
        erase = [n for n, r, nm, _, _ in walk(dlg, []) if r == "push button" and nm == "Erase & start"]
        if not erase:
            fail("the confirmation has no named erase button")
            return 1
        erase[0].queryAction().doAction(0)

        # Step 6, read once the live drive list has refreshed twice after it
        # (the ejected stick leaving it, then a stick plugged in): its rows are
        # the job's, whatever the list does. The stuck drive's button is
        # named, and says it is busy while it works.
        wait_for("step 6", lambda: find(app, "push button", "Retry eject, [Busy Stick], " + busy), 120)
        diag = os.path.join(work, "state", "Quillmere-diag.log")

        def refreshes():
            try:
                with open(diag) as f:
                    return f.read().count("drive list refreshed")
            except OSError:
                return 0
        wait_for("the drive list to refresh after the eject", lambda: refreshes() >= 1, 60)
        seen = refreshes()
        add("Late Stick", "4G")
        wait_for("the drive list to refresh again", lambda: refreshes() > seen, 60)
        retry = wait_for("step 6 after the refreshes",
                         lambda: find(app, "push button", "Retry eject, [Busy Stick], " + busy), 30)
        check_step(app, 6)
        retry.queryAction().doAction(0)
        wait_for("the retry's answer", lambda: find(app, "push button", "Retry eject", False) is None and
                 find(app, "push button", "Ejecting\u2026", False) is None, 60)
    except AssertionError as e:
        fail(str(e))
    finally:
        proc.terminate()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
