#pragma once
// The page as the user sees it, through WebDriver: elements found by their visible text or
// their role and name, waited for while they appear, clicked once they can be. Every wait is
// bounded; a failure says what was looked for and what the page showed instead.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "webdriver.hpp"

namespace vantrel::e2e::page {

// An XPath string literal of any text (concat() when it holds both kinds of quote).
std::string xpath_literal(std::string_view text);

// A button whose visible text (spaces normalised) is `text`.
std::string button(std::string_view text);
// An element whose own text is `text` (a title, a badge, a line).
std::string text(std::string_view text);
// An element of the ARIA role whose accessible name (its aria-label, else its text) is `name`.
std::string role(std::string_view role, std::string_view name);

// The displayed elements the XPath selects.
Outcome<std::vector<std::string>> displayed(WebDriverSession& session, const std::string& xpath);
// Waits until the XPath selects a displayed element and returns the first.
Outcome<std::string> wait_for(WebDriverSession& session, const std::string& xpath,
                              std::chrono::milliseconds timeout = kHangGuard);
// Waits until the XPath selects an element in the document, displayed or not (WebKit's
// WebDriver does not count text cut short with an ellipsis as displayed).
Outcome<std::string> wait_present(WebDriverSession& session, const std::string& xpath,
                                  std::chrono::milliseconds timeout = kHangGuard);
// Waits until none of the XPath's elements is displayed.
Outcome<void> wait_gone(WebDriverSession& session, const std::string& xpath,
                        std::chrono::milliseconds timeout = kHangGuard);
// Waits until a displayed, enabled element is there, then clicks it (again while the page
// replaces the element under the click).
Outcome<void> click(WebDriverSession& session, const std::string& xpath,
                    std::chrono::milliseconds timeout = kHangGuard);
// The text of the page's body, for failure messages.
std::string visible_text(WebDriverSession& session);

}  // namespace vantrel::e2e::page

// Asserts that a page step (an Outcome) succeeded, with what the page said otherwise.
#define ASSERT_PAGE(step)                \
  do {                                   \
    auto done_ = (step);                 \
    ASSERT_TRUE(done_) << done_.error(); \
  } while (false)
