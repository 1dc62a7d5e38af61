#pragma once

// A small JSON reader for the emulator's configuration: objects, arrays, strings (with the
// common escapes), numbers, true, false and null. Throws JsonError on malformed text.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace camera_emulator {

struct JsonError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Json {
public:
    using Array = std::vector<Json>;
    using Object = std::map<std::string, Json>;

    Json() = default;
    explicit Json(bool value);
    explicit Json(double value);
    explicit Json(std::string value);
    explicit Json(Array value);
    explicit Json(Object value);

    bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
    bool is_bool() const { return std::holds_alternative<bool>(value_); }
    bool is_number() const { return std::holds_alternative<double>(value_); }
    bool is_string() const { return std::holds_alternative<std::string>(value_); }
    bool is_array() const { return std::holds_alternative<std::shared_ptr<Array>>(value_); }
    bool is_object() const { return std::holds_alternative<std::shared_ptr<Object>>(value_); }

    // Typed access; each throws JsonError when the value is of another type.
    bool as_bool() const;
    double as_number() const;
    int as_int() const; // a number that must be whole
    const std::string& as_string() const;
    const Array& as_array() const;
    const Object& as_object() const;

    // Object members: `has` and `at` (throws when missing); the `or` forms give a default.
    bool has(const std::string& key) const;
    const Json& at(const std::string& key) const;
    bool bool_or(const std::string& key, bool fallback) const;
    double number_or(const std::string& key, double fallback) const;
    int int_or(const std::string& key, int fallback) const;
    std::string string_or(const std::string& key, const std::string& fallback) const;

    static Json parse(const std::string& text);

private:
    std::variant<std::monostate, bool, double, std::string, std::shared_ptr<Array>,
        std::shared_ptr<Object>>
        value_;
};

// The text as a JSON string literal, quotes included.
std::string json_quote(const std::string& text);

}
