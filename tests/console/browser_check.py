#!/usr/bin/env python3
"""Drives headless Chromium through the console as a person at the device would: approve a
held action on the approvals page, then confirm an assistant's link on the OAuth page.
Saves a screenshot of every page it sees. Exits 0 when every check holds."""
import argparse
import os
import sys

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True, help="where screenshots go")
    parser.add_argument("--request-id", required=True)
    parser.add_argument("--redirect", required=True, help="where a confirmed link must land")
    parser.add_argument("--capability", required=True, help="the held action's capability")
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
        def read_listing():
            sections = driver.find_elements(By.TAG_NAME, "section")
            if len(sections) != 1:
                return len(sections), None, [], None
            primary = sections[0].find_element(By.CSS_SELECTOR, "button.primary")
            return (1, sections[0].find_element(By.TAG_NAME, "h2").text,
                    [b.text for b in sections[0].find_elements(By.TAG_NAME, "button")],
                    primary.value_of_css_property("background-color"))
        count, capability, buttons, colour = across_reloads(read_listing)
        check(count == 1, "one held action listed, got %d" % count)
        check(capability == args.capability, "capability shown: %r" % capability)
        check(buttons[:1] == ["仅允许本次"] and buttons[-1:] == ["拒绝"], "buttons: %r" % buttons)
        check(colour == "rgba(24, 90, 219, 1)", "primary button colour: %r" % colour)
        across_reloads(lambda: driver.find_element(By.CSS_SELECTOR, "section button.primary").click())
        settle(lambda: "暂无待审批动作" in driver.page_source)
        check(driver.current_url == BASE + "/approvals", "back on the page: " + driver.current_url)
        check("暂无待审批动作" in driver.page_source, "decided action gone from the list")
        driver.save_screenshot(os.path.join(args.out, "approvals-after-decision.png"))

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
