// The one writer of JSON text: objects and arrays built member by member onto a string.
// Every string goes through JsonString, so bytes from the line stay \u00XX and the text
// stays ASCII; every number has one form per kind, and a value that JSON cannot hold is
// null.
#ifndef ZOR_MEDIA_JSON_WRITER_H
#define ZOR_MEDIA_JSON_WRITER_H

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace zorhealth {

class JsonWriter {
  public:
    JsonWriter& Object();
    JsonWriter& Array();
    // Closes the innermost open object or array.
    JsonWriter& End();
    // A member's name; its value is the next thing written.
    JsonWriter& Key(std::string_view name);

    JsonWriter& String(std::string_view bytes);
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) JsonWriter& Int(T value) {
        return Raw(std::to_string(value));
    }
    // A finite double with a fixed count of decimals; null when not finite.
    JsonWriter& Fixed(double value, int decimals);
    // Number text made elsewhere (a value as the controller or a float printed it):
    // as it stands when it is a JSON number, null otherwise ("inf", "nan", "1.").
    JsonWriter& Number(std::string_view text);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();

    const std::string& Text() const { return out_; }

  private:
    JsonWriter& Raw(std::string_view text);
    void Separate();

    std::string out_;
    std::vector<char> closers_;
    bool first_ = true;
};

}  // namespace zorhealth

#endif
