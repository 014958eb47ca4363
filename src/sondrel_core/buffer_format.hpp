// Reading a buffer's struct-module format, for the bindings of this package.
#pragma once

#include <string>

namespace sondrel_binding {

// A buffer format's type code without its byte order: "d" for "<d".
inline std::string type_code(const std::string& format) {
    if (!format.empty() && std::string("@=<>!").find(format[0]) != std::string::npos) {
        return format.substr(1);
    }
    return format;
}

// Whether a buffer format is one of the single type codes in `codes`, in this
// machine's byte order.
inline bool native_format(const std::string& format, const std::string& codes) {
    const char native = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '<' : '>';
    const bool native_order =
        !format.empty() &&
        std::string("@=").append(1, native).append(codes).find(format[0]) != std::string::npos;
    const std::string code = type_code(format);
    return native_order && code.size() == 1 && codes.find(code[0]) != std::string::npos;
}

}  // namespace sondrel_binding
