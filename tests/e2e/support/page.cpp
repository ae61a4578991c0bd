/*
 * Builds XPath expressions for what a user sees and polls the WebDriver session until matching
 * elements appear, vanish or take a click. The builders quote their labels through xpath_literal,
 * and the waiting functions look the elements up anew on each try. A WebDriver error during a try
 * means "not yet"; the latest one is kept for the timeout message, next to the page's text.
 */
#include "page.hpp"

#include "within.hpp"

namespace vantrel::e2e::page {
namespace {

using namespace std::chrono_literals;

std::string shown_instead(WebDriverSession& session, const std::string& last_error) {
  std::string out = "; the page shows: \"" + visible_text(session) + "\"";
  if (!last_error.empty()) out += " (last WebDriver error: " + last_error + ")";
  return out;
}

}  // namespace

// XPath 1.0 literals have no escape character, so the text goes into whichever quote it does not
// contain. Text with both kinds is joined by concat: a'b"c becomes concat('a',"'",'b"c').
std::string xpath_literal(std::string_view text) {
  if (text.find('\'') == std::string_view::npos) return "'" + std::string(text) + "'";
  if (text.find('"') == std::string_view::npos) return "\"" + std::string(text) + "\"";
  std::string out = "concat(";
  std::size_t from = 0;
  // The bound includes the size because a text ending in an apostrophe leaves from there; the part
  // is then empty and the loop breaks.
  while (from <= text.size()) {
    auto quote = text.find('\'', from);
    std::string_view part = text.substr(from, quote == std::string_view::npos ? std::string_view::npos : quote - from);
    if (!part.empty()) out += "'" + std::string(part) + "',";
    if (quote == std::string_view::npos) break;
    out += "\"'\",";
    from = quote + 1;
  }
  // Each piece ends with a comma, and text with both quotes has at least two pieces, so this
  // replaces the last comma.
  out.back() = ')';
  return out;
}

// Compares the whole text inside the element, nested elements included. The label must itself be
// trimmed and single-spaced, or nothing equals it.
std::string button(std::string_view label) {
  const std::string l = xpath_literal(label);
  return "//*[(self::button or @role='button') and normalize-space(.)=" + l + "]";
}

// Tests the element's own text nodes one by one, so ancestors that merely contain the text do not
// match.
std::string text(std::string_view own_text) {
  return "//*[text()[normalize-space(.)=" + xpath_literal(own_text) + "]]";
}

// An aria-label decides alone when there is one; the text counts only without it.
std::string role(std::string_view role_name, std::string_view name) {
  const std::string n = xpath_literal(name);
  return "//*[@role=" + xpath_literal(role_name) + " and (@aria-label=" + n + " or (not(@aria-label) and normalize-space(.)=" +
         n + "))]";
}

// One failed query fails the whole call, for instance when an element leaves the page after the
// lookup; the waiting functions then try again.
Outcome<std::vector<std::string>> displayed(WebDriverSession& session, const std::string& xpath) {
  auto found = session.find_elements_by_xpath(xpath);
  if (!found) return std::unexpected(found.error());
  std::vector<std::string> out;
  for (const auto& element : *found) {
    auto shown = session.element_displayed(element);
    if (!shown) return std::unexpected(shown.error());
    if (*shown) out.push_back(element);
  }
  return out;
}

Outcome<std::string> wait_for(WebDriverSession& session, const std::string& xpath, std::chrono::milliseconds timeout) {
  std::string element;
  std::string last;
  bool found = within(timeout, [&] {
    auto shown = displayed(session, xpath);
    if (!shown) {
      last = shown.error();
      return false;
    }
    if (shown->empty()) return false;
    element = shown->front();
    return true;
  });
  if (!found)
    return std::unexpected("nothing displayed matches " + xpath + " after " + std::to_string(timeout.count()) + " ms" +
                           shown_instead(session, last));
  return element;
}

// Accepts a hidden element too, where wait_for asks for a displayed one.
Outcome<std::string> wait_present(WebDriverSession& session, const std::string& xpath,
                                  std::chrono::milliseconds timeout) {
  std::string element;
  std::string last;
  bool found = within(timeout, [&] {
    auto all = session.find_elements_by_xpath(xpath);
    if (!all) {
      last = all.error();
      return false;
    }
    if (all->empty()) return false;
    element = all->front();
    return true;
  });
  if (!found)
    return std::unexpected("nothing in the page matches " + xpath + " after " + std::to_string(timeout.count()) +
                           " ms" + shown_instead(session, last));
  return element;
}

Outcome<void> wait_gone(WebDriverSession& session, const std::string& xpath, std::chrono::milliseconds timeout) {
  std::string last;
  bool gone = within(timeout, [&] {
    auto shown = displayed(session, xpath);
    if (!shown) {
      last = shown.error();
      // An error must not pass for an empty result, or a page that fails to answer would count as
      // gone.
      return false;
    }
    return shown->empty();
  });
  if (!gone)
    return std::unexpected(xpath + " is still displayed after " + std::to_string(timeout.count()) + " ms" +
                           shown_instead(session, last));
  return {};
}

Outcome<void> click(WebDriverSession& session, const std::string& xpath, std::chrono::milliseconds timeout) {
  std::string last;
  bool clicked = within(timeout, [&] {
    auto shown = displayed(session, xpath);
    if (!shown) {
      last = shown.error();
      return false;
    }
    // The displayed matches are tried in order until one takes the click, so a disabled or
    // refusing element does not block a later one.
    for (const auto& element : *shown) {
      auto enabled = session.element_enabled(element);
      if (!enabled) {
        last = enabled.error();
        continue;
      }
      if (!*enabled) {
        last = "the element is disabled";
        continue;
      }
      auto done = session.element_click(element);
      if (done) return true;
      last = done.error();
    }
    return false;
  });
  if (!clicked)
    return std::unexpected("could not click " + xpath + " within " + std::to_string(timeout.count()) + " ms" +
                           shown_instead(session, last));
  return {};
}

// Failures come back as text in parentheses, since the result goes into error messages that must
// not fail themselves.
std::string visible_text(WebDriverSession& session) {
  auto body = session.find_elements_by_xpath("//body");
  if (!body || body->empty()) return "(no body)";
  auto shown = session.element_text(body->front());
  if (!shown) return "(" + shown.error() + ")";
  std::string text = *shown;
  for (char& c : text)
    if (c == '\n') c = '|';
  if (text.size() > 600) text = text.substr(0, 600) + "...";
  return text;
}

}  // namespace vantrel::e2e::page
