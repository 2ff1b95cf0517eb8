/*
 * Appends JSON to a single string as the calls come in, with no tree behind it. Object and Array
 * push the bracket that End later pops, and each name or value goes through Separate, which puts a
 * comma in front unless first_ is set. That flag is the only link between calls, so each step must
 * leave it right: set after an opening bracket or a name's colon, cleared after a value or a
 * closing bracket.
 */
#include "media/json_writer.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "media/text_media.h"

namespace zorhealth {
namespace {

size_t Digits(std::string_view t, size_t i) {
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
        ++i;
    }
    return i;
}

// True when text is a JSON number as it stands.
bool IsJsonNumber(std::string_view t) {
    size_t i = t.starts_with('-') ? 1 : 0;
    const size_t intStart = i;
    i = Digits(t, i);
    // At least one digit is needed, and a leading zero must stand alone: "0" and "-0.5" pass,
    // "007" and "-" do not.
    if (i == intStart || (t[intStart] == '0' && i - intStart > 1)) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        const size_t f = ++i;
        if ((i = Digits(t, i)) == f) {
            return false;
        }
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
            ++i;
        }
        const size_t e = i;
        if ((i = Digits(t, i)) == e) {
            return false;
        }
    }
    // Anything left over, as in "1.5x" or "12 ", stops the scan short of the end and disqualifies
    // the text.
    return i == t.size();
}

}  // namespace

void JsonWriter::Separate() {
    if (!first_) {
        out_ += ',';
    }
    first_ = false;
}

JsonWriter& JsonWriter::Raw(std::string_view text) {
    Separate();
    out_ += text;
    return *this;
}

JsonWriter& JsonWriter::Object() {
    Raw("{");
    closers_.push_back('}');
    first_ = true;
    return *this;
}

JsonWriter& JsonWriter::Array() {
    Raw("[");
    closers_.push_back(']');
    first_ = true;
    return *this;
}

JsonWriter& JsonWriter::End() {
    if (!closers_.empty()) {
        out_ += closers_.back();
        closers_.pop_back();
    }
    // The closed container is itself a value of its parent, so whatever follows it needs a comma.
    first_ = false;
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
    String(name);
    out_ += ':';
    first_ = true;  // the value takes no comma
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view bytes) {
    return Raw(JsonString(bytes));
}

JsonWriter& JsonWriter::Fixed(double value, int decimals) {
    if (!std::isfinite(value)) {
        return Null();
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return Raw(buf);
}

JsonWriter& JsonWriter::Number(std::string_view text) {
    return IsJsonNumber(text) ? Raw(text) : Null();
}

JsonWriter& JsonWriter::Bool(bool value) {
    return Raw(value ? "true" : "false");
}

JsonWriter& JsonWriter::Null() {
    return Raw("null");
}

}  // namespace zorhealth
