#pragma once
#include <string>

#include "util/h/vantrel_export.h"

// The framework's byte string: bytes with an explicit length; NUL bytes are
// ordinary content. It has the operations of std::string.
class CRtString : public std::string {
public:
    using std::string::string;
    CRtString() = default;
    CRtString(const std::string& s) : std::string(s) {}
    CRtString(std::string&& s) : std::string(std::move(s)) {}
};
