#pragma once

#include <string>
#include <string_view>

namespace orvalis {

inline constexpr std::string_view AUTO = "auto";
inline constexpr std::string_view SPANISH = "es";
inline constexpr std::string_view ENGLISH = "en";
inline constexpr std::string_view LANGUAGE_CHOICES[] = {AUTO, SPANISH, ENGLISH};

std::string detect_system_language();
std::string resolve(std::string_view preference);
// Makes the resolved preference the process-wide language; returns it.
std::string set_language(std::string_view preference);
std::string current_language();
// `language` empty means the one in use.
std::string language_label(std::string_view code, std::string_view language = {});

// Translation; Spanish is the source language and the catalogue key.  Safe
// from any thread.  Callers substitute {placeholders} after translating.
std::string _(std::string_view spanish);
std::string _n(std::string_view singular, std::string_view plural, long long count);
// Same lookup as _ for texts that come from tables or stored data.
std::string term(std::string_view spanish);

std::string decimal(double value, int digits = 1);
std::string thousands(double value);

// Replaces every {name} of `text` by `value`.
std::string format(std::string text, std::string_view name, std::string_view value);

} // namespace orvalis
