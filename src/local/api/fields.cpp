/*
 * Turns members of a JSON request body into checked C++ values, answering a missing, mistyped or
 * malformed one with a 400 refusal that says which member or kind of name was wrong, and cuts long
 * text to a byte limit.
 */
#include "local/api/fields.h"

#include "base/utf8.h"
#include "local/router.h"

namespace zori::local {

Result<std::string> RequiredText(const output::Value& body, std::string_view key) {
  const output::Value& value = body[key];
  if (!value.is_string() || value.as_string().empty()) {
    return Refuse(400, std::string(key) + " is required (text)");
  }
  return value.as_string();
}

Result<std::string> CheckName(std::string_view what, const std::string& name) {
  constexpr size_t kMaxName = 80;
  // The tests run left to right, so front() is reached only for a name that is not empty.
  bool plain = !name.empty() && name.size() <= kMaxName && name.front() != '.' &&
               name.find_first_not_of(
                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                   "0123456789._-") == std::string::npos;
  if (!plain) {
    return Refuse(400, std::string(what) + " names are 1 to " + std::to_string(kMaxName) +
                           " letters, digits, '.', '_' or '-'");
  }
  return name;
}

Result<std::string> RequiredName(const output::Value& body, std::string_view key) {
  constexpr size_t kMaxName = 63;
  auto name = RequiredText(body, key);
  if (!name) return name;
  // RequiredText has already refused an empty string, so front() has a character to read. A
  // leading '-' is refused here, though CheckName lets it pass.
  bool plain = name->size() <= kMaxName && name->front() != '.' && name->front() != '-' &&
               name->find_first_not_of(
                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                   "0123456789._-") == std::string::npos;
  if (!plain) {
    return Refuse(400, std::string(key) + " must be 1 to " + std::to_string(kMaxName) +
                           " letters, digits, '.', '_' or '-'");
  }
  return name;
}

Result<std::optional<std::string>> OptionalText(const output::Value& body, std::string_view key) {
  const output::Value& value = body[key];
  // Null succeeds with an empty optional, so callers can tell it from an empty string, which
  // passes as a value.
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return Refuse(400, std::string(key) + " must be text");
  return std::optional<std::string>(value.as_string());
}

Result<std::optional<int64_t>> OptionalInt(const output::Value& body, std::string_view key) {
  const output::Value& value = body[key];
  if (value.is_null()) return std::optional<int64_t>();
  auto number = WholeNumber(value);
  if (!number) return Refuse(400, std::string(key) + " must be a whole number");
  return std::optional<int64_t>(*number);
}

std::string Clip(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // The ellipsis comes on top of max: it takes three bytes in UTF-8, so ten ASCII bytes cut at 4
  // can give 7.
  return std::string(Utf8Prefix(text, max)) + "…";
}

}  // namespace zori::local
