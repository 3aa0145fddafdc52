#pragma once

// The typed reads of the settings store: what a value written in one type reads as in another.
// Only the strict boolean read can fail; the others give the zero value of the type for a value
// that does not convert.

#include <string>
#include <string_view>

#include "common/result/result.h"
#include "internal/config/scalar.h"

namespace ids::config::settings_detail {

// The value as text; a float in fixed notation, NaN and infinities as "NaN", "+Inf", "-Inf".
std::string AsString(Scalar s);
// Numbers are true when not zero; texts only in the spellings the strict read takes for true.
bool AsBool(const Scalar& s);
// `key` names the setting in the error.
Result<bool> AsStrictBool(const Scalar& s, std::string_view key);
// Floats are truncated, booleans are 0 or 1, texts are integer literals (a fraction of zeros
// allowed). Out of the range of T, negative values for unsigned T included, reads as 0.
// Instantiated for int32_t, int64_t, uint32_t and uint64_t.
template <class T>
T AsInteger(const Scalar& s);

}  // namespace ids::config::settings_detail
