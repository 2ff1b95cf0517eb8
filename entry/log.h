// How the driver logs: a message of entry/messages.h, through the host's err, with its
// arguments checked against the message's conversions when the driver is compiled.
//
//   Log<MessageId::kReadFailed>(io->address);
#ifndef ZOR_ENTRY_LOG_H
#define ZOR_ENTRY_LOG_H

#include <cstdint>
#include <type_traits>

#include "entry/messages.h"
#include "host/holnet.h"

namespace zor {
namespace detail {

// The conversion an argument of type T is passed for; 0 for none.
template <typename T>
constexpr char ConversionFor() {
    if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
        return 's';
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return 'd';
    } else if constexpr (std::is_same_v<T, unsigned>) {
        return 'u';
    } else if constexpr (std::is_same_v<T, double>) {
        return 'f';
    } else {
        return 0;
    }
}

}  // namespace detail

template <MessageId id, typename... Args>
void Log(Args... args) {
    static constexpr char letters[] = {detail::ConversionFor<Args>()..., '\0'};
    static_assert(ConversionsAre(MessageOf(id).format, letters),
                  "the arguments do not match the message's conversions");
    err(MessageOf(id).level, MessageOf(id).format, args...);
}

}  // namespace zor

#endif
