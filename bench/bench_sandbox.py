#!/usr/bin/python3
"""Times the real program in the demo sandbox, as a player meets it:

  start-up   from starting the process to the language buttons being usable (manifest loaded,
             game folder validated)
  apply      from the click on "Human\\nEnglish" to "Applying patch...success!" (download included)
  restore    from the click on the checked button to the original archive being back
  close      closing the window with "Restore original on close" checked and a translation applied

  bench/bench_sandbox.py BUILD_DIR [SIZE_MIB ...]      (default sizes: 32)

With --start, only the start-up, in detail: from starting the process to the language buttons being
usable, for an archive unchanged since the last run (its hash is kept) and one changed since (it is
read again), warm and (as root) with the page cache dropped, beside a cold read of the archive
alone; medians of --runs N starts (default 3).

  bench/bench_sandbox.py --start [--runs N] BUILD_DIR [SIZE_MIB ...]   (default sizes: 3 2048)
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))

import sandbox as sb  # noqa: E402


def timed(action, until):
    start = time.monotonic()
    action()
    until()
    return time.monotonic() - start


def run(build_dir, size):
    box = sb.Sandbox(build_dir, size)
    try:
        box.start_server()
        box.start_launcher()
        box.start_display()
        start = time.monotonic()
        app = box.start_app()
        app.wait_idle(300)
        startup = time.monotonic() - start

        def applied(name):
            return lambda: app.wait_for(
                lambda s: s["widgets"][name]["checked"] and
                s["progress"]["format"] == "Applying patch...success!", 600, name)

        apply = timed(lambda: app.click("pushButtonEnglish"), applied("pushButtonEnglish"))
        assert box.archive_hash() == box.hashes["result_EN"]
        restore = timed(lambda: app.click("pushButtonEnglish"),
                        lambda: app.wait_for(lambda s: not s["widgets"]["pushButtonEnglish"]["checked"]
                                             and s["progress"]["format"] == "Applying patch...success!",
                                             600, "restore"))
        assert box.archive_hash() == box.hashes["source"]
        reapply = timed(lambda: app.click("pushButtonEnglish"), applied("pushButtonEnglish"))
        close = timed(app.close_window, lambda: app.wait_exit(600))
        assert box.archive_hash() == box.hashes["source"]
        print("%5d MiB  start-up %6.2f s  apply %6.2f s  restore %6.2f s  apply from cache %6.2f s"
              "  close with restore %6.2f s" % (size, startup, apply, restore, reapply, close),
              flush=True)
    finally:
        box.stop()


def drop_caches():
    """Drops the page cache (root only); False where that can't be done."""
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def start_up(box):
    """Seconds from starting the program to its language buttons being usable; then closes it."""
    start = time.monotonic()
    app = box.start_app()
    app.wait_idle(600)
    took = time.monotonic() - start
    app.close_window()
    app.wait_exit(600)
    return took


def change_in_place(path):
    """Rewrites one byte with itself: the content stays, but the file was written since."""
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(byte)


def run_start(build_dir, size, runs):
    box = sb.Sandbox(build_dir, size)
    try:
        box.start_server()
        box.start_launcher()
        box.start_display()
        start_up(box)  # the first start keeps the hash
        figures = {}
        for cold in (False, True):
            if cold and not drop_caches():
                continue
            for changed in (False, True):
                times = []
                for _ in range(runs):
                    if changed:
                        change_in_place(box.archive)
                    if cold:
                        drop_caches()
                    times.append(start_up(box))
                figures[(cold, changed)] = median(times)
        reads = []
        for _ in range(runs if drop_caches() else 0):
            drop_caches()
            start = time.monotonic()
            with open(box.archive, "rb") as f:
                while f.read(1 << 20):
                    pass
            reads.append(time.monotonic() - start)
        line = "%5d MiB  start-up, unchanged: warm %6.2f s" % (size, figures[(False, False)])
        if (True, False) in figures:
            line += ", cold %6.2f s" % figures[(True, False)]
        line += "; changed: warm %6.2f s" % figures[(False, True)]
        if (True, True) in figures:
            line += ", cold %6.2f s" % figures[(True, True)]
        if reads:
            line += "; cold read of the archive alone %6.2f s" % median(reads)
        print(line, flush=True)
    finally:
        box.stop()


def main():
    args = sys.argv[1:]
    start_only = "--start" in args
    if start_only:
        args.remove("--start")
    runs = 3
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    build_dir = args[0] if args else os.path.join(HERE, "..", "build")
    sizes = [int(a) for a in args[1:]] or ([3, 2048] if start_only else [32])
    for size in sizes:
        if start_only:
            run_start(build_dir, size, runs)
        else:
            run(build_dir, size)


if __name__ == "__main__":
    main()
