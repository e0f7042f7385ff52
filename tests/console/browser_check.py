#!/usr/bin/env python3
"""Drives headless Chromium through the console as a person at the device would: read the
command a held action will run and approve it on the approvals page, see that a page of
another origin that frames the console gets nothing, then confirm an assistant's link on the
OAuth page. Saves a screenshot of every page it sees. Exits 0 when every check holds."""
import argparse
import http.server
import os
import sys
import threading

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

BASE = "http://127.0.0.1:28789"


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1000,900", "--lang=zh-CN"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class DecoySite(http.server.BaseHTTPRequestHandler):
    """Another origin (another port): a page that frames the console and, beside it, a page
    of its own, which shows that framing as such works."""
    PAGES = {
        "/decoy.html": '<!doctype html><title>decoy</title>'
                       '<iframe id="console" src="%s/approvals" width="700" height="500"></iframe>'
                       '<iframe id="control" src="/inner.html"></iframe>' % BASE,
        "/inner.html": '<!doctype html><p id="inner">framed by its own site</p>',
    }

    def do_GET(self):
        page = self.PAGES.get(self.path)
        self.send_response(200 if page else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.end_headers()
        self.wfile.write((page or "").encode())

    def log_message(self, *args):
        pass


def check_framing(driver, out, check, settle):
    decoy = http.server.ThreadingHTTPServer(("127.0.0.1", 0), DecoySite)
    threading.Thread(target=decoy.serve_forever, daemon=True).start()
    try:
        driver.get("http://127.0.0.1:%d/decoy.html" % decoy.server_address[1])

        def frame_state(name):
            driver.switch_to.default_content()
            driver.switch_to.frame(name)
            try:
                return driver.execute_script(
                    "return [location.href, document.readyState, document.documentElement.outerHTML]")
            finally:
                driver.switch_to.default_content()

        settle(lambda: frame_state("control")[1] == "complete" and "framed by its own site" in frame_state("control")[2])
        check("framed by its own site" in frame_state("control")[2], "the decoy's own frame shows its page")
        # The console's frame is done loading when it has left about:blank, whatever it shows.
        settle(lambda: frame_state("console")[0] != "about:blank" and frame_state("console")[1] == "complete")
        url, _, html = frame_state("console")
        driver.save_screenshot(os.path.join(out, "framed-approvals.png"))
        check(url != "about:blank", "the console's frame was loaded")
        # Blocked, the frame holds the browser's own error page, nothing of the console's.
        check(not url.startswith(BASE) and "本机审批" not in html and 'name="decision"' not in html
              and "apf_" not in html, "a framing page gets nothing of the console: %s %s" % (url, html[:300]))
    finally:
        decoy.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True, help="where screenshots go")
    parser.add_argument("--request-id", required=True)
    parser.add_argument("--redirect", required=True, help="where a confirmed link must land")
    parser.add_argument("--capability", required=True, help="the held action's capability")
    parser.add_argument("--command", required=True, help="the command the held action shows it will run")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)

    # A click returns before the navigation it starts has ended: wait (10 s at most) until what
    # it should bring is there, and let the checks that follow judge it.
    def settle(condition):
        def holds(_):
            try:
                return condition()
            except WebDriverException:
                return False
        try:
            WebDriverWait(driver, 10, poll_frequency=0.05).until(holds)
        except TimeoutException:
            pass

    # The page reloads itself now and then. An element found before a reload is stale after
    # it: Chromium says so either as a stale reference or as a node that no longer belongs to
    # the document. The action is then taken again whole, on the new page.
    def across_reloads(action):
        for attempt in range(5):
            try:
                return action()
            except WebDriverException as error:
                replaced = (isinstance(error, StaleElementReferenceException)
                            or "does not belong to the document" in (error.msg or ""))
                if not replaced or attempt == 4:
                    raise

    driver = browser()
    try:
        driver.get(BASE + "/approvals")
        driver.save_screenshot(os.path.join(args.out, "approvals.png"))
        check(driver.title == "本机审批 · Quarvel", "approvals title: " + driver.title)
        # The section of the held action that shows the command: its capability, its command
        # row, its buttons.
        def held_section():
            for section in driver.find_elements(By.TAG_NAME, "section"):
                terms = [t.text for t in section.find_elements(By.TAG_NAME, "dt")]
                values = [d.text for d in section.find_elements(By.TAG_NAME, "dd")]
                rows = dict(zip(terms, values))
                if rows.get("命令") == args.command:
                    return section, rows
            return None, {}

        def read_listing():
            section, rows = held_section()
            if section is None:
                return None, {}, [], None
            primary = section.find_element(By.CSS_SELECTOR, "button.primary")
            return (section.find_element(By.TAG_NAME, "h2").text, rows,
                    [b.text for b in section.find_elements(By.TAG_NAME, "button")],
                    primary.value_of_css_property("background-color"))
        capability, rows, buttons, colour = across_reloads(read_listing)
        check(capability == args.capability, "held action with the command %r, capability %r; page: %s"
              % (args.command, capability, driver.page_source))
        check(list(rows)[:2] == ["任务", "范围"], "task and scope rows first: %r" % list(rows))
        check(rows.get("工具") == "process.exec", "tool row: %r" % rows)
        check(buttons[:1] == ["仅允许本次"] and buttons[-1:] == ["拒绝"], "buttons: %r" % buttons)
        check(colour == "rgba(24, 90, 219, 1)", "primary button colour: %r" % colour)
        across_reloads(lambda: held_section()[0].find_element(By.CSS_SELECTOR, "button.primary").click())
        settle(lambda: driver.current_url == BASE + "/approvals" and held_section()[0] is None)
        check(driver.current_url == BASE + "/approvals", "back on the page: " + driver.current_url)
        check(across_reloads(held_section)[0] is None, "decided action gone from the list")
        driver.save_screenshot(os.path.join(args.out, "approvals-after-decision.png"))

        check_framing(driver, args.out, check, settle)

        driver.get(BASE + "/oauth/approve?request_id=" + args.request_id)
        driver.save_screenshot(os.path.join(args.out, "oauth-confirmation.png"))
        check(driver.title == "连接 ChatGPT · Quarvel", "confirmation title: " + driver.title)
        check(driver.find_element(By.TAG_NAME, "h1").text == "连接 ChatGPT", "confirmation heading")
        button = driver.find_element(By.CSS_SELECTOR, "form button")
        check(button.text == "连接并返回 ChatGPT", "confirm button text: " + button.text)
        check(button.size["height"] == 52, "confirm button height: %r" % button.size)
        button.click()
        settle(lambda: driver.current_url.startswith(args.redirect))
        landed = driver.current_url
        check(landed.startswith(args.redirect), "landed at the redirect: " + landed)

        driver.get(BASE + "/oauth/approve?request_id=bad")
        driver.save_screenshot(os.path.join(args.out, "error-page.png"))
        check("Quarvel 本机验证未完成" in driver.page_source, "error page heading")
        check("授权请求无效。" in driver.page_source, "error page message")
    finally:
        driver.quit()

    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
