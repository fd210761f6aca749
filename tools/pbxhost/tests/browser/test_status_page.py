#!/usr/bin/python3
"""The status page in a real browser: Debian's chromium, headless, driven by
python3-selenium through /usr/bin/chromedriver, against pbxsim and
`pbxhost run --http 127.0.0.1:0` on a database and trace directory of the
test's own (--dir).

It checks, in order: the page loads without a console error; after the
token is given it shows the link up; a check-in queued through its form
shows as confirmed; a charge pbxsim sends appears without a reload; every
text has enough contrast, also at a phone's width, where the page fits;
pbxsim stopped, the page shows the link down within 5 s; pbxsim started
again on the same port, up again; a move from its other form ends done;
pbxhost stopped, the page says its live updates were interrupted, and once
pbxhost is back on the same port it reconnects by itself and shows the
event committed while it was away. A screenshot of the end is kept in
--dir (its path is printed), and one on failure too.

Without selenium, chromium, chromedriver or pbxsim it exits 77 (skipped), except
under CI=true, where it fails: CI installs them (scripts/deps.sh test).
Every wait is on a condition, bounded; nothing sleeps a fixed time to let
something happen.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

SKIPPED = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def skip_or_fail(why):
    if os.environ.get("CI") == "true":
        print(f"FAIL: {why} (under CI=true the browser test does not skip; scripts/deps.sh test installs it)")
        sys.exit(1)
    print(f"skipped: {why} (scripts/deps.sh test installs it)")
    sys.exit(SKIPPED)


try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException, WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError as e:
    skip_or_fail(f"python3-selenium is missing ({e})")


class TestFailure(Exception):
    pass


class Output:
    """A child's stdout copied to a file line by line, with a wait for the
    first line that matches a pattern."""

    def __init__(self, stream, path):
        self.lines = []
        self.done = False
        self.cond = threading.Condition()
        self.path = path
        self.thread = threading.Thread(target=self._copy, args=(stream,), daemon=True)
        self.thread.start()

    def _copy(self, stream):
        with open(self.path, "a") as out:
            for line in stream:
                out.write(line)
                out.flush()
                with self.cond:
                    self.lines.append(line.rstrip("\n"))
                    self.cond.notify_all()
        with self.cond:
            self.done = True
            self.cond.notify_all()

    def wait_for(self, pattern, seconds):
        regex = re.compile(pattern)
        end = time.monotonic() + seconds
        with self.cond:
            while True:
                for line in self.lines:
                    m = regex.match(line)
                    if m:
                        return m
                left = end - time.monotonic()
                if self.done or left <= 0:
                    return None
                self.cond.wait(left)


def stop(proc, grace=20):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Programs:
    def __init__(self, build, workdir):
        self.dir = workdir
        self.pbxsim = os.path.join(build, "tools", "pbxsim", "pbxsim")
        self.pbxhost = os.path.join(build, "tools", "pbxhost", "pbxhost")
        self.driver = os.path.join(build, "libpbxlink.so")
        if not os.path.exists(self.pbxsim):
            skip_or_fail(f"{self.pbxsim} is not built (it needs libpugixml-dev)")
        for path in (self.pbxhost, self.driver):
            if not os.path.exists(path):
                raise TestFailure(f"{path} is not built")
        self.db = os.path.join(workdir, "pbxhost.db")
        for stale in (self.db, self.db + "-wal", self.db + "-shm", os.path.join(workdir, "pbxhost.out")):
            if os.path.exists(stale):
                os.remove(stale)
        self.sim = None
        self.sims = 0
        self.host = None
        self.sim_port = 0
        self.http_port = 0

    def start_sim(self, port, extra=()):
        """pbxsim listening on loopback (port 0: a free one); returns the
        port it bound."""
        self.sims += 1
        log = os.path.join(self.dir, f"pbxsim-{self.sims}.jsonl")
        self.sim = subprocess.Popen(
            [self.pbxsim, "--listen", f"127.0.0.1:{port}", "--log", log, "--charge-every", "1",
             "--status-every", "2", "--rooms", "101-104", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        out = Output(self.sim.stdout, os.path.join(self.dir, f"pbxsim-{self.sims}.out"))
        m = out.wait_for(r"^listening (\S+):(\d+)$", 30)
        if not m:
            stop(self.sim)
            raise TestFailure(f"pbxsim did not start listening; see pbxsim-{self.sims}.out")
        self.sim_port = int(m.group(2))
        return self.sim_port

    def start_host(self, http_port=0):
        env = dict(os.environ, PBXLINK_TRACE_DIR=self.dir)
        self.host = subprocess.Popen(
            [self.pbxhost, "--db", self.db, "run", "--connect", f"127.0.0.1:{self.sim_port}",
             "--driver", self.driver, "--trace-name", "browser", "--http", f"127.0.0.1:{http_port}"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1, env=env)
        out = Output(self.host.stdout, os.path.join(self.dir, "pbxhost.out"))
        m = out.wait_for(r"^http (\S+):(\d+)$", 30)
        if not m:
            stop(self.host)
            raise TestFailure("pbxhost run did not print its http address; see pbxhost.out")
        self.http_port = int(m.group(2))

    def cli(self, *args):
        r = subprocess.run([self.pbxhost, "--db", self.db, *args], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise TestFailure(f"pbxhost {' '.join(args)}: exit {r.returncode}: {r.stderr.strip()}")
        return r.stdout

    def token(self, name, scope):
        out = self.cli("token", "add", name, "--scope", scope)
        m = re.search(r"\bpbx_[A-Za-z0-9_-]+", out)
        if not m:
            raise TestFailure("pbxhost token add printed no token")
        return m.group(0)

    def stop_all(self):
        stop(self.host)
        stop(self.sim)


def open_browser(workdir):
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.path.exists(path):
            skip_or_fail(f"{path} is missing")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    options.add_argument("--headless=new")
    if os.geteuid() == 0:
        # Chromium's sandbox refuses to run as root; as anyone else it stays on.
        options.add_argument("--no-sandbox")
    options.add_argument("--window-size=1280,1700")
    options.add_argument("--disable-dev-shm-usage")
    options.add_argument("--no-first-run")
    options.add_argument("--disable-extensions")
    # A fresh profile each run, so nothing of an earlier run (a cache, a
    # stored page) can make this one pass.
    profile = os.path.join(workdir, "chromium-profile")
    shutil.rmtree(profile, ignore_errors=True)
    options.add_argument(f"--user-data-dir={profile}")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # Chromium's own files go to the test's directory, never the user's.
    env = dict(os.environ, HOME=workdir, XDG_CONFIG_HOME=os.path.join(workdir, "xdg-config"),
               XDG_CACHE_HOME=os.path.join(workdir, "xdg-cache"))
    service = Service(executable_path=CHROMEDRIVER, log_path=os.path.join(workdir, "chromedriver.log"), env=env)
    try:
        return webdriver.Chrome(service=service, options=options)
    except WebDriverException as e:
        raise TestFailure(f"chromium did not start: {e.msg}") from e


def severe(logs):
    return [entry for entry in logs if entry.get("level") == "SEVERE"]


def text_of(browser, element_id):
    return browser.find_element(By.ID, element_id).text


def until(browser, seconds, what, why):
    try:
        return WebDriverWait(browser, seconds, poll_frequency=0.1).until(lambda b: what(b))
    except TimeoutException:
        raise TestFailure(f"after {seconds} s: {why}") from None


# Every visible text's contrast with the background behind it (WCAG 2:
# 4.5:1, large text 3:1), computed by the browser from the page's own
# style; answers the texts that fall short.
CONTRAST_SCRIPT = r"""
function rgb(text) {
  const m = text.match(/rgba?\(([^)]+)\)/);
  if (!m) return null;
  const p = m[1].split(",").map(Number);
  return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
}
function luminance(c) {
  const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
}
function background(element) {
  for (let e = element; e; e = e.parentElement) {
    const c = rgb(getComputedStyle(e).backgroundColor);
    if (c && c.a > 0) return c;
  }
  return { r: 255, g: 255, b: 255, a: 1 };
}
const short = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const element = node.parentElement;
  if (!node.textContent.trim() || !element || !element.getClientRects().length) continue;
  if (element.closest("[hidden], noscript")) continue;
  const style = getComputedStyle(element);
  const fg = rgb(style.color), bg = background(element);
  const a = luminance(fg), b = luminance(bg);
  const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  const size = parseFloat(style.fontSize), bold = Number(style.fontWeight) >= 700;
  const needs = size >= 24 || (bold && size >= 18.66) ? 3 : 4.5;
  if (ratio < needs) short.push(node.textContent.trim().slice(0, 40) + ": " + ratio.toFixed(2) + " < " + needs);
}
return short;
"""


# The elements that reach past the window's right edge, outside the
# scrolling boxes: what makes a page wider than a phone.
WIDE_SCRIPT = r"""
const edge = document.documentElement.clientWidth;
const wide = [];
for (const e of document.body.querySelectorAll("*")) {
  if (e.closest(".scroll")) continue;
  const r = e.getBoundingClientRect();
  // Its box, or its text overflowing the box, past the edge.
  if (r.right > edge + 1 || r.left + e.scrollWidth > edge + 1)
    wide.push(e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + (e.className ? "." + e.className : "") +
              " to " + Math.round(Math.max(r.right, r.left + e.scrollWidth)) + " px: " +
              (e.textContent || "").trim().slice(0, 30));
}
return wide.slice(0, 8);
"""


def check_readable(browser, workdir):
    """Enough contrast everywhere, and on a phone's width nothing wider
    than the screen but the tables, which scroll in their own boxes."""
    short = browser.execute_script(CONTRAST_SCRIPT)
    if short:
        raise TestFailure(f"texts with too little contrast: {short}")
    size = browser.get_window_size()
    try:
        browser.set_window_size(390, 844)
        until(browser, 10, lambda b: b.execute_script("return window.innerWidth;") <= 400,
              "the window did not narrow")
        wide = browser.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth;")
        if wide > 1:
            culprits = browser.execute_script(WIDE_SCRIPT)
            raise TestFailure(f"on a phone's width the page is {wide} px wider than the screen: {culprits}")
        short = browser.execute_script(CONTRAST_SCRIPT)
        if short:
            raise TestFailure(f"on a phone's width, texts with too little contrast: {short}")
        browser.save_screenshot(os.path.join(workdir, "status-page-phone.png"))
    finally:
        browser.set_window_size(size["width"], size["height"])


def full_page_screenshot(browser, path):
    """The whole page in one picture, the window made as tall as the page."""
    size = browser.get_window_size()
    height = browser.execute_script("return document.documentElement.scrollHeight;")
    browser.set_window_size(size["width"], min(max(int(height) + 140, 900), 4000))
    browser.save_screenshot(path)
    browser.set_window_size(size["width"], size["height"])


def room_row(browser, room):
    """The room board's row of `room` as text ("" while it has none)."""
    return "".join(r.text for r in browser.find_elements(By.CSS_SELECTOR, f"#rooms-table tr[data-room='{room}']"))


def link_state(browser):
    return browser.find_element(By.ID, "link-badge").get_attribute("data-state")


def check_page(programs, browser, workdir, shot):
    base = f"http://127.0.0.1:{programs.http_port}"

    # The page, then the token once.
    browser.get(base + "/")
    until(browser, 20, lambda b: b.find_element(By.ID, "token-input").is_displayed(),
          "the page did not ask for a token")
    token = programs.token("browser-test", "write")
    browser.find_element(By.ID, "token-input").send_keys(token)
    browser.find_element(By.ID, "token-submit").click()
    until(browser, 20, lambda b: b.find_element(By.ID, "board").is_displayed(), "the board did not show")
    # A mark the page cannot set itself: it is gone if the page reloads.
    browser.execute_script("window.pbxBrowserTestMark = 42;")
    if token in browser.current_url:
        raise TestFailure("the token went into the page's URL")

    # The link up, and everything loaded without a console error.
    until(browser, 20, lambda b: link_state(b) == "up", "the page does not show the link up")
    until(browser, 20, lambda b: re.search(r"\d", text_of(b, "updated")),
          f"the page's data did not load: 'Updated {text_of(browser, 'updated')}'")
    errors = severe(browser.get_log("browser"))
    if errors:
        raise TestFailure(f"console errors while loading: {errors}")
    print("ok: the page loads without a console error and shows the link up")

    # A check-in through the page's form, confirmed by pbxsim.
    Select(browser.find_element(By.ID, "job-kind")).select_by_value("checkin")
    browser.find_element(By.ID, "job-room").send_keys("101")
    browser.find_element(By.ID, "job-submit").click()
    until(browser, 30,
          lambda b: b.find_elements(By.CSS_SELECTOR, "#mine-list li[data-kind='job'][data-state='confirmed']"),
          f"the check-in did not show as confirmed: '{text_of(browser, 'mine-list')}' "
          f"'{text_of(browser, 'job-message')}'")
    until(browser, 15, lambda b: "Checked in" in room_row(b, "101"), "the room board does not show 101 checked in")
    print("ok: a check-in queued through the form shows as confirmed")

    # pbxsim charges checked-in rooms: one arrives on the live list.
    until(browser, 30, lambda b: b.find_elements(By.CSS_SELECTOR, "#events-table tr[data-type='charge.created']"),
          "no charge appeared among the events")
    until(browser, 15, lambda b: text_of(b, "charges-count") not in ("-", "0"),
          "today's charges were not counted")
    if browser.execute_script("return window.pbxBrowserTestMark;") != 42:
        raise TestFailure("the page was reloaded")
    print("ok: a charge pbxsim sent appeared without a reload")
    check_readable(browser, workdir)
    print("ok: every text has enough contrast, and the page fits a phone's width")

    # pbxsim gone: the link shows down within 5 s.
    port = programs.sim_port
    stop(programs.sim)
    stopped = time.monotonic()
    until(browser, 5, lambda b: link_state(b) == "down", "the link still showed up 5 s after pbxsim stopped")
    print(f"ok: the page showed the link down {time.monotonic() - stopped:.1f} s after pbxsim stopped")

    # pbxsim back on the same port: up again.
    programs.start_sim(port, ["--checked-in", "101", "--seed", "2"])
    started = time.monotonic()
    until(browser, 40, lambda b: link_state(b) == "up", "the link did not show up again after pbxsim restarted")
    print(f"ok: the page showed the link up {time.monotonic() - started:.1f} s after pbxsim started again")

    # A fuller board for the picture: a line barred, a wake-up set.
    programs.cli("job", "checkin", "102")
    programs.cli("job", "disable", "102")
    tomorrow = time.localtime(time.time() + 86400)
    programs.cli("job", "wakeup", "101", time.strftime("%Y-%m-%d", tomorrow), "07:30")
    until(browser, 30, lambda b: text_of(b, "count-pending") == "0" and
          b.find_elements(By.CSS_SELECTOR, "#rooms-table tr[data-room='102']"),
          "the jobs queued from the command line did not finish on the page")

    # A guest moved through the page's other form: 102 (barred) to 104.
    browser.find_element(By.ID, "move-from").send_keys("102")
    browser.find_element(By.ID, "move-to").send_keys("104")
    browser.find_element(By.ID, "move-submit").click()
    until(browser, 40,
          lambda b: b.find_elements(By.CSS_SELECTOR, "#mine-list li[data-kind='move'][data-state='done']"),
          f"the move did not show as done: '{text_of(browser, 'mine-list')}' '{text_of(browser, 'move-message')}'")
    until(browser, 15, lambda b: "Checked in" in room_row(b, "104") and "Barred" in room_row(b, "104") and
          "Checked out" in room_row(b, "102"), "the room board does not show the guest moved to 104, barred")
    print("ok: a move queued through the form shows as done, and the board shows it")
    errors = severe(browser.get_log("browser"))
    if errors:
        raise TestFailure(f"console errors: {errors}")
    print("ok: no console error while pbxhost served")

    # pbxhost gone: the stream is cut and the page says so.
    http_port = programs.http_port
    stop(programs.host)
    until(browser, 15, lambda b: b.find_element(By.ID, "stream-note").is_displayed() and
          "interrupted" in text_of(b, "stream-note"), "the page did not say its live updates were cut")
    print(f"ok: the page says '{text_of(browser, 'stream-note')}'")
    # An event committed while the page cannot hear of it.
    missed = int(programs.cli("job", "checkin", "103").strip())
    programs.start_host(http_port)
    until(browser, 30, lambda b: not b.find_element(By.ID, "stream-note").is_displayed(),
          "the page did not reconnect to pbxhost's event stream")
    queued = "#events-table tr[data-type='job.queued']"
    until(browser, 15, lambda b: [r for r in b.find_elements(By.CSS_SELECTOR, queued) if f"#{missed} " in r.text],
          f"the job.queued event of job {missed}, committed while the stream was cut, did not appear")
    until(browser, 30, lambda b: "Checked in" in room_row(b, "103") and "error" not in text_of(b, "updated"),
          "the page's board did not catch up after reconnecting")
    print("ok: the page reconnected by itself and showed the event it had missed")
    if browser.execute_script("return window.pbxBrowserTestMark;") != 42:
        raise TestFailure("the page was reloaded")

    # The PBX's own text, in Windows-1250 on the wire, shown as UTF-8: a
    # pbxsim that refuses every job with "Greska" spelt with its s-caron.
    stop(programs.sim)
    until(browser, 5, lambda b: link_state(b) == "down", "the link still showed up after pbxsim stopped")
    programs.start_sim(port, ["--checked-in", "101", "--seed", "3", "--error-ack", "1",
                              "--error-msg", b"Gre\x9aka centrale"])
    until(browser, 40, lambda b: link_state(b) == "up", "the link did not show up with the refusing pbxsim")
    Select(browser.find_element(By.ID, "job-kind")).select_by_value("checkout")
    browser.find_element(By.ID, "job-room").send_keys("103")
    browser.find_element(By.ID, "job-submit").click()
    until(browser, 30,
          lambda b: b.find_elements(By.CSS_SELECTOR, "#mine-list li[data-kind='job'][data-state='refused']"),
          f"the refused check-out did not show as refused: '{text_of(browser, 'mine-list')}'")
    until(browser, 15, lambda b: "Gre\u0161ka centrale" in text_of(b, "refused-table"),
          f"the PBX's refusal is not shown in UTF-8: '{text_of(browser, 'refused-table')}'")
    print("ok: a refused job shows the PBX's text in UTF-8 (Gre\u0161ka centrale)")
    full_page_screenshot(browser, shot)

    # No URL the page asked for holds the token.
    urls = browser.execute_script("return performance.getEntriesByType('resource').map((e) => e.name);")
    if not urls or any(token in url for url in urls):
        raise TestFailure(f"the token went into a URL the page asked for: {urls}")

    # Forgetting the token asks for one again and keeps none; a wrong one is
    # refused; a read token shows the board but may not queue.
    browser.find_element(By.ID, "signout").click()
    until(browser, 10, lambda b: b.find_element(By.ID, "token-input").is_displayed(), "the page did not sign out")
    if browser.execute_script("return sessionStorage.length;") != 0:
        raise TestFailure("the page kept something in sessionStorage after forgetting the token")
    browser.find_element(By.ID, "token-input").send_keys("pbx_" + "A" * 43)
    browser.find_element(By.ID, "token-submit").click()
    until(browser, 10, lambda b: "refused" in text_of(b, "token-message"), "a wrong token was not refused")
    reader = programs.token("browser-test-read", "read")
    browser.find_element(By.ID, "token-input").send_keys(reader)
    browser.find_element(By.ID, "token-submit").click()
    # The token is kept once the API took it; the board may still show the
    # link badge of the token before, so both are waited for.
    until(browser, 20, lambda b: b.execute_script("return sessionStorage.getItem('pbxhost.token');") == reader,
          "the read token is not the one kept in sessionStorage")
    until(browser, 20, lambda b: link_state(b) == "up", "the board did not show with a read token")
    browser.find_element(By.ID, "job-room").send_keys("101")
    browser.find_element(By.ID, "job-submit").click()
    until(browser, 10, lambda b: "only read" in text_of(b, "job-message") and
          not b.find_element(By.ID, "job-submit").is_enabled(),
          f"a read token's job was not refused with a word: '{text_of(browser, 'job-message')}'")
    print("ok: the token is kept in the tab alone, a wrong one is refused, a read one may not queue")

    # While pbxhost was away the browser logged its refused connections, and
    # the refused tokens their 401 and 403; anything else (a script error)
    # is a fault.
    errors = [e for e in severe(browser.get_log("browser")) if e.get("source") != "network"]
    if errors:
        raise TestFailure(f"console errors: {errors}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the build directory (pbxsim, pbxhost, libpbxlink.so)")
    parser.add_argument("--dir", required=True, help="the test's own directory: database, logs, screenshot")
    args = parser.parse_args()
    workdir = os.path.abspath(args.dir)
    os.makedirs(workdir, exist_ok=True)

    programs = None
    browser = None
    shot = os.path.join(workdir, "status-page.png")
    try:
        programs = Programs(os.path.abspath(args.build), workdir)
        programs.start_sim(0)
        programs.start_host()
        browser = open_browser(workdir)
        check_page(programs, browser, workdir, shot)
        print(f"screenshot: {shot}")
        return 0
    except TestFailure as e:
        print(f"FAIL: {e}")
        if browser is not None:
            failed = os.path.join(workdir, "status-page-failed.png")
            try:
                browser.save_screenshot(failed)
                print(f"screenshot of the failure: {failed}")
                for entry in browser.get_log("browser"):
                    print(f"browser log: {entry}")
            except WebDriverException:
                pass
        print(f"see {workdir}: pbxhost.out, pbxsim-*.out, chromedriver.log")
        return 1
    finally:
        if browser is not None:
            try:
                browser.quit()
            except WebDriverException:
                pass
        if programs is not None:
            programs.stop_all()


if __name__ == "__main__":
    sys.exit(main())
