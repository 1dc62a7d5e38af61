/*
 * Turns JSON text into a tree of Json values and gives typed, checked access to it. Json::parse
 * runs a recursive-descent Parser over the text: parse_value looks at the next character and hands
 * over to the object, array, string or number method, and the first two call it again for what
 * they contain. The methods share one read position, which moves only forward, and a depth count.
 * Malformed text and access as the wrong type both end in a JsonError, so no partial tree is
 * returned. json_quote goes the other way, for strings only.
 */
#include "json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace camera_emulator {

// The caller must pass a real bool: a string literal would also choose this constructor, because
// pointer to bool is a standard conversion and beats the one to std::string. Wrap literals in
// std::string.
Json::Json(bool value)
    : value_(value)
{
}
Json::Json(double value)
    : value_(value)
{
}
Json::Json(std::string value)
    : value_(std::move(value))
{
}
// The list sits behind a shared_ptr, so copying a Json shares its elements instead of duplicating
// them. The accessors hand it out as const.
Json::Json(Array value)
    : value_(std::make_shared<Array>(std::move(value)))
{
}
Json::Json(Object value)
    : value_(std::make_shared<Object>(std::move(value)))
{
}

bool Json::as_bool() const
{
    if (!is_bool())
        throw JsonError("expected true or false");
    return std::get<bool>(value_);
}

double Json::as_number() const
{
    if (!is_number())
        throw JsonError("expected a number");
    return std::get<double>(value_);
}

int Json::as_int() const
{
    const double number = as_number();
    // The floor test rejects fractions and NaN, and the range test rejects infinities and keeps
    // the cast below defined: 3.0 gives 3, while 2.5 and 3e9 throw. The limit is symmetric, so
    // -2147483648 is refused too.
    if (number != std::floor(number) || std::fabs(number) > 2147483647.0)
        throw JsonError("expected a whole number");
    return static_cast<int>(number);
}

const std::string& Json::as_string() const
{
    if (!is_string())
        throw JsonError("expected a string");
    return std::get<std::string>(value_);
}

const Json::Array& Json::as_array() const
{
    if (!is_array())
        throw JsonError("expected a list");
    return *std::get<std::shared_ptr<Array>>(value_);
}

const Json::Object& Json::as_object() const
{
    if (!is_object())
        throw JsonError("expected an object");
    return *std::get<std::shared_ptr<Object>>(value_);
}

// False, not an exception, when the value is no object; the `or` forms therefore give their
// default in that case.
bool Json::has(const std::string& key) const { return is_object() && as_object().count(key) > 0; }

const Json& Json::at(const std::string& key) const
{
    const auto& object = as_object();
    const auto found = object.find(key);
    if (found == object.end())
        throw JsonError("missing \"" + key + "\"");
    return found->second;
}

// The default stands in only for a missing key. A key that is present with another type, null
// included, still throws.
bool Json::bool_or(const std::string& key, bool fallback) const
{
    return has(key) ? at(key).as_bool() : fallback;
}
double Json::number_or(const std::string& key, double fallback) const
{
    return has(key) ? at(key).as_number() : fallback;
}
int Json::int_or(const std::string& key, int fallback) const
{
    return has(key) ? at(key).as_int() : fallback;
}
std::string Json::string_or(const std::string& key, const std::string& fallback) const
{
    return has(key) ? at(key).as_string() : fallback;
}

namespace {

    class Parser {
    public:
        explicit Parser(const std::string& text)
            : text_(text)
        {
        }

        Json document()
        {
            Json value = parse_value();
            skip_space();
            // Only one value is allowed: "1 2" fails here at offset 2.
            if (pos_ != text_.size())
                fail("unexpected text after the value");
            return value;
        }

    private:
        [[noreturn]] void fail(const std::string& what) const
        {
            throw JsonError("JSON: " + what + " at offset " + std::to_string(pos_));
        }

        void skip_space()
        {
            while (pos_ < text_.size()
                && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r'
                    || text_[pos_] == '\t'))
                ++pos_;
        }

        // Skips white space even when the character does not match, so a failed take can still
        // move the position.
        bool take(char c)
        {
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == c) {
                ++pos_;
                return true;
            }
            return false;
        }

        void expect(char c)
        {
            if (!take(c))
                fail(std::string("expected '") + c + "'");
        }

        bool take_word(const char* word)
        {
            const std::string w(word);
            if (text_.compare(pos_, w.size(), w) == 0) {
                pos_ += w.size();
                return true;
            }
            return false;
        }

        Json parse_value()
        {
            // Bounds the recursion, so deep input gives an error instead of exhausting the stack.
            // Scalars count as a level: 63 nested arrays around a number pass, 64 do not.
            if (++depth_ > 64)
                fail("nesting too deep");
            skip_space();
            if (pos_ >= text_.size())
                fail("unexpected end");
            Json value;
            const char c = text_[pos_];
            if (c == '{')
                value = parse_object();
            else if (c == '[')
                value = parse_array();
            else if (c == '"')
                value = Json(parse_string());
            else if (take_word("true"))
                value = Json(true);
            else if (take_word("false"))
                value = Json(false);
            else if (take_word("null"))
                value = Json();
            else
                value = parse_number();
            // Skipped when something below throws, which does no harm because the exception ends
            // the whole parse.
            --depth_;
            return value;
        }

        Json parse_object()
        {
            expect('{');
            Json::Object object;
            if (take('}'))
                return Json(std::move(object));
            do {
                skip_space();
                // The quote is only checked here, since parse_string steps over it itself. This
                // also rejects a trailing comma, where '}' follows instead of a key.
                if (pos_ >= text_.size() || text_[pos_] != '"')
                    fail("expected a key");
                std::string key = parse_string();
                expect(':');
                // A repeated key overwrites the earlier one, so the last value wins.
                object[key] = parse_value();
            } while (take(','));
            expect('}');
            return Json(std::move(object));
        }

        Json parse_array()
        {
            expect('[');
            Json::Array array;
            // The empty list must be caught before the loop, because parse_value fails on ']'.
            if (take(']'))
                return Json(std::move(array));
            do
                array.push_back(parse_value());
            while (take(','));
            expect(']');
            return Json(std::move(array));
        }

        std::string parse_string()
        {
            ++pos_; // opening quote
            std::string out;
            while (pos_ < text_.size() && text_[pos_] != '"') {
                char c = text_[pos_++];
                if (c != '\\') {
                    out += c;
                    continue;
                }
                if (pos_ >= text_.size())
                    fail("unfinished escape");
                c = text_[pos_++];
                switch (c) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u':
                    out += parse_unicode();
                    break;
                // Covers the quote, backslash and slash, which stand for themselves; any other
                // letter is also kept, without its backslash.
                default:
                    out += c;
                    break;
                }
            }
            if (pos_ >= text_.size())
                fail("unfinished string");
            ++pos_;
            return out;
        }

        // Starts just after the 'u' and returns the code as UTF-8. Four hex digits reach at most
        // 0xFFFF, so three bytes are enough.
        std::string parse_unicode()
        {
            if (pos_ + 4 > text_.size())
                fail("short \\u escape");
            const unsigned code
                = static_cast<unsigned>(std::strtoul(text_.substr(pos_, 4).c_str(), nullptr, 16));
            pos_ += 4;
            std::string out;
            if (code < 0x80) {
                out += static_cast<char>(code);
            } else if (code < 0x800) {
                // For example 00e9 gives 0xC3 0xA9: the top bits (3) go in the first byte, the low
                // six (0x29) in the second.
                out += static_cast<char>(0xC0 | (code >> 6));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                // For example 20ac gives 0xE2 0x82 0xAC.
                out += static_cast<char>(0xE0 | (code >> 12));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            }
            return out;
        }

        // Also the last resort of parse_value: a character that starts no value lands here, strtod
        // consumes nothing, and that is reported as the error.
        Json parse_number()
        {
            const char* begin = text_.c_str() + pos_;
            char* end = nullptr;
            const double number = std::strtod(begin, &end);
            if (end == begin)
                fail("unexpected character");
            pos_ += static_cast<size_t>(end - begin);
            return Json(number);
        }

        // A reference, so the text must outlive the parser; Json::parse uses a temporary Parser
        // that ends within the call.
        const std::string& text_;
        size_t pos_ = 0;
        int depth_ = 0;
    };

}

Json Json::parse(const std::string& text) { return Parser(text).document(); }

std::string json_quote(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            // The cast matters where char is signed: bytes of UTF-8 sequences would be negative
            // and be escaped as control characters. With it they pass through unchanged.
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

}
