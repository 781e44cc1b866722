"""Loads every page of the built documentation site in headless Chromium and fails
on any console error, uncaught exception or failed load; saves a screenshot of one
page. The site is served over HTTP on the loopback interface, as a host would serve
it; Chromium is driven through its DevTools protocol on a pipe (no driver needed).
Usage: check_docs_site.py HTML_DIR SCREENSHOT.png [PAGE_FOR_SCREENSHOT]"""

import base64
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

BROWSERS = ("chromium-headless-shell", "chromium", "chromium-browser", "google-chrome")
PAGE_TIMEOUT = 30.0


def find_browser():
    for name in ([os.environ["CHROMIUM"]] if os.environ.get("CHROMIUM") else []) + list(BROWSERS):
        path = shutil.which(name)
        if path:
            return path
    sys.exit("check_docs_site: no Chromium found (apt-get install chromium-headless-shell, "
             "or set CHROMIUM)")


class Browser:
    """One headless Chromium, one tab, messages as NUL-terminated JSON on fds 3 and 4."""

    def __init__(self, executable, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def wire_pipes():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        # --no-sandbox: the check runs as root in CI, where Chromium's sandbox refuses to start.
        self.process = subprocess.Popen(
            [executable, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
             "--no-first-run", "--disable-extensions", "--hide-scrollbars", f"--user-data-dir={profile}",
             "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(3, 4), preexec_fn=wire_pipes)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            self.call(f"{domain}.enable", session=True)

    def receive(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from Chromium")
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise RuntimeError("Chromium closed its pipe")
            self.buffer += chunk
        message, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(message)

    def call(self, method, params=None, session=False, timeout=PAGE_TIMEOUT):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self.receive(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer["result"]
            self.events.append(answer)

    def wait_for(self, method, timeout=PAGE_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self.receive(deadline))

    def settle(self, seconds):
        """Collects the events of the next moments (late scripts, late resource errors)."""
        self.call("Runtime.evaluate", {"expression": f"new Promise(r => setTimeout(r, {int(seconds * 1000)}))",
                                       "awaitPromise": True}, session=True)

    def load(self, url):
        """Loads url; returns its problems: console errors, exceptions, failed requests."""
        self.events.clear()
        navigation = self.call("Page.navigate", {"url": url}, session=True)
        if navigation.get("errorText"):
            return [f"navigation failed: {navigation['errorText']}"]
        self.wait_for("Page.loadEventFired")
        self.settle(0.2)
        problems = []
        for event in self.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                text = " ".join(str(a.get("value", a.get("description", ""))) for a in params.get("args", []))
                problems.append(f"console.{params['type']}: {text}")
            elif method == "Runtime.exceptionThrown":
                details = params.get("exceptionDetails", {})
                problems.append("exception: " + details.get("exception", {}).get("description", details.get("text", "")))
            elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
                entry = params["entry"]
                problems.append(f"{entry.get('source')}: {entry.get('text')} {entry.get('url', '')}".strip())
        return problems

    def screenshot(self, path, width=1280):
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": 900, "deviceScaleFactor": 1, "mobile": False}, session=True)
        size = self.call("Page.getLayoutMetrics", session=True)["cssContentSize"]
        shot = self.call("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": width, "height": min(size["height"], 6000), "scale": 1}},
            session=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except (RuntimeError, TimeoutError, OSError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main(html_dir, screenshot, shot_page="tour.html"):
    html_dir = os.path.abspath(html_dir)
    pages = sorted(os.path.relpath(os.path.join(root, name), html_dir)
                   for root, _, names in os.walk(html_dir) for name in names if name.endswith(".html"))
    if shot_page not in pages:
        sys.exit(f"check_docs_site: no {shot_page} in {html_dir}")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             functools.partial(QuietHandler, directory=html_dir))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}/"
    start = time.perf_counter()
    failures = 0
    with tempfile.TemporaryDirectory() as profile:
        browser = Browser(find_browser(), profile)
        try:
            for page in pages:
                problems = browser.load(base + page)
                for problem in problems:
                    print(f"{page}: {problem}", file=sys.stderr)
                failures += bool(problems)
            browser.load(base + shot_page)
            os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
            browser.screenshot(screenshot)
        finally:
            browser.close()
            server.shutdown()
    print(f"{len(pages)} pages loaded in headless Chromium in {time.perf_counter() - start:.1f} s: "
          f"{failures} with errors; {shot_page} drawn into {screenshot}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
