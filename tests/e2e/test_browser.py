"""The web interface used from a real browser that has quillmoss as its proxy: log in, add a
URL filter rule through the editor's own forms, see it refuse the next page load, save it and
see it refuse after a restart."""
import os
import shutil

import pytest

from conftest import LOOPBACK_RANGE, access_element, read, url_filter_element, wait_until
from test_interface import PASSWORD, USER

webdriver = pytest.importorskip("selenium.webdriver", reason="python3-selenium is not installed")
from selenium.common.exceptions import (StaleElementReferenceException,  # noqa: E402
                                        TimeoutException, WebDriverException)
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
INTERFACE = "http://quillmoss.cfg/"
WAIT = 10

COMMENT = "refuse the loopback origin"
DENIED_HOST = r"^127\.0\.0\.1$"
ORIGIN_TEXT = "served by the origin"


@pytest.fixture
def browser(workdir):
    """Opens a headless Chromium whose proxy is the daemon on `port`; every browser opened is
    quit (with its driver) when the test ends."""
    if not os.access(CHROMIUM, os.X_OK) or not os.access(CHROMEDRIVER, os.X_OK):
        pytest.skip(f"needs {CHROMIUM} and {CHROMEDRIVER} (Debian's chromium, chromium-driver)")
    drivers = []

    def open_browser(port):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    f"--proxy-server=http://127.0.0.1:{port}",
                    # Loopback origins skip any proxy unless told otherwise.
                    "--proxy-bypass-list=<-loopback>",
                    f"--user-data-dir={os.path.join(workdir, 'chromium')}",
                    "--no-first-run", "--no-default-browser-check",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-extensions",
                    "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable"):
            options.add_argument(arg)
        service = Service(CHROMEDRIVER, log_path=os.path.join(workdir, "chromedriver.log"))
        driver = webdriver.Chrome(service=service, options=options)
        drivers.append(driver)
        driver.set_page_load_timeout(20)
        # Every load must reach the proxy, never the browser's own cache.
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
        return driver

    yield open_browser
    for driver in drivers:
        driver.quit()


def wait_for(driver, condition, what):
    try:
        return WebDriverWait(driver, WAIT).until(condition)
    except TimeoutException:
        raise AssertionError(f"the browser never showed {what}; it shows:\n"
                             f"{driver.current_url}\n{driver.page_source[:3000]}") from None


def replaced(element):
    """A wait condition: the page holding `element` has been replaced. While the old document
    goes, Chromium may answer for it with an inspector error instead of "stale": keep waiting."""
    def check(_):
        try:
            element.is_enabled()
            return False
        except StaleElementReferenceException:
            return True
        except WebDriverException:
            return False
    return check


def submit_form_of(driver, field):
    """Clicks the submit button of the form holding `field`, as a user would, and waits for
    the page that answers it."""
    # The form's own controls, not its DOM children: the login form sits inside a table,
    # where the parser leaves the form element empty.
    button = driver.execute_script(
        "return Array.from(arguments[0].form.elements).find(e => e.type === 'submit')", field)
    assert button, "the form holds no submit button"
    button.click()
    wait_for(driver, replaced(field), "the page answering the form")


def click_link(driver, xpath, what):
    link = wait_for(driver, EC.element_to_be_clickable((By.XPATH, xpath)), what)
    link.click()
    wait_for(driver, replaced(link), f"the page behind {what}")


def shows_refusal(driver, url):
    driver.get(url)
    source = driver.page_source
    assert ORIGIN_TEXT not in source, f"{url} was served despite the rule"
    assert driver.title == "Page Blocked", source[:3000]
    assert f"{url} is blocked" in driver.find_element(By.TAG_NAME, "body").text


def shows_origin_page(driver, url):
    driver.get(url)
    body = driver.find_element(By.TAG_NAME, "body").text
    assert ORIGIN_TEXT in body, f"{url} did not load:\n{driver.page_source[:3000]}"


def test_rule_added_in_the_browser_refuses_until_after_a_restart(daemon, nginx, browser):
    for name in ("before.html", "page.html"):
        nginx.put(name, f"<html><head><title>{name}</title></head>"
                        f"<body><p>{ORIGIN_TEXT}: {name}</p></body></html>")
    denied = f"http://127.0.0.1:{nginx.port}/page.html"
    # The same file under a host name the rule does not match.
    allowed = f"http://localhost:{nginx.port}/page.html"

    def origin_saw(path):
        return sum(1 for _, request, _ in nginx.access_lines() if request.split()[1] == path)

    daemon.write_config(access=access_element(allow=[dict(
        addresses=LOOPBACK_RANGE, interfaceuser=USER, interfacepassword=PASSWORD)]))
    daemon.start()
    driver = browser(daemon.port)

    shows_origin_page(driver, f"http://127.0.0.1:{nginx.port}/before.html")

    # Log in through the form the interface shows.
    driver.get(INTERFACE)
    user = wait_for(driver, EC.presence_of_element_located((By.NAME, "username")),
                    "the login form")
    assert "Web interface login" in driver.page_source
    assert "Top Menu" not in driver.page_source
    user.send_keys(USER)
    driver.find_element(By.NAME, "password").send_keys(PASSWORD)
    submit_form_of(driver, user)
    assert "Top Menu" in driver.page_source, driver.page_source[:3000]
    assert not driver.find_elements(By.NAME, "password")
    assert driver.get_cookie("login"), "no session cookie after logging in"

    # Editor: choose the URL filter section, then add a deny rule through its form.
    click_link(driver, "//a[text()='Config']", "the Config menu entry")
    assert driver.current_url == INTERFACE + "config"
    chooser = wait_for(driver, EC.presence_of_element_located(
        (By.CSS_SELECTOR, "select[name=section]")), "the section chooser")
    Select(chooser).select_by_value("url-filtering")
    submit_form_of(driver, chooser)
    assert "url-filtering section" in driver.page_source, driver.page_source[:3000]
    assert not driver.find_elements(By.CSS_SELECTOR, "div.entrydialog")

    click_link(driver, "//a[text()='Add' and contains(@href, 'subsection=deny')]",
               "the Add link of the deny rules")
    host = wait_for(driver, EC.presence_of_element_located((By.NAME, "F4")), "the rule form")
    form = host.get_property("form")
    assert form.find_element(By.NAME, "action").get_attribute("value") == "add"
    assert form.find_element(By.NAME, "subsection").get_attribute("value") == "deny"
    assert form.find_element(By.NAME, "token").get_attribute("value")
    form.find_element(By.CSS_SELECTOR, "input[name=F0][value=true]").click()
    form.find_element(By.NAME, "F1").send_keys(COMMENT)
    host.send_keys(DENIED_HOST)
    submit_form_of(driver, host)

    rules = driver.find_elements(By.CSS_SELECTOR, "div.entrydialog")
    assert len(rules) == 1, driver.page_source[:3000]
    assert COMMENT in rules[0].text and DENIED_HOST in rules[0].text
    assert "<li>" not in driver.page_source, "the form was refused"

    # The very next proxied load of a denied URL is refused without reaching the origin.
    shows_refusal(driver, denied)
    assert origin_saw("/page.html") == 0
    shows_origin_page(driver, allowed)
    assert wait_until(lambda: origin_saw("/page.html") == 1)

    # Save through the interface, restart, and the rule holds.
    driver.get(INTERFACE)
    click_link(driver, "//a[text()='Save settings']", "the Save settings menu entry")
    filename = wait_for(driver, EC.presence_of_element_located((By.NAME, "filename")),
                        "the save form")
    assert filename.get_attribute("value") == daemon.configfile
    submit_form_of(driver, filename)
    assert "File saved" in driver.page_source, driver.page_source[:3000]
    assert DENIED_HOST in read(daemon.configfile)

    listening = daemon.log().count("listening on")
    daemon.stop()
    daemon.start(wait_for=None)  # the first run's log already holds the ready line
    assert wait_until(lambda: daemon.log().count("listening on") > listening), \
        "the daemon did not come back with the saved configuration"

    seen = origin_saw("/page.html")
    shows_refusal(driver, denied)
    assert origin_saw("/page.html") == seen
    shows_origin_page(driver, allowed)


def test_a_refusal_page_shows_its_images_to_a_client_without_the_interface_permission(
        daemon, nginx, browser):
    nginx.put("page.html", f"<html><body><p>{ORIGIN_TEXT}</p></body></html>")
    daemon.write_config(access=access_element(allow=[dict(
        addresses=LOOPBACK_RANGE, access="proxy,transparent,hostheader")]), sections={
        "url-filtering": url_filter_element(deny=[dict(host=DENIED_HOST)])})
    daemon.start()
    driver = browser(daemon.port)
    shows_refusal(driver, f"http://127.0.0.1:{nginx.port}/page.html")
    images = driver.find_elements(By.TAG_NAME, "img")
    assert images, driver.page_source[:3000]
    wait_for(driver, lambda d: all(d.execute_script(
        "return arguments[0].complete && arguments[0].naturalWidth > 0", i) for i in images),
        "every image of the refusal page loaded")
