// Shorthands for record and enumeration tables in the records' .cpp files.
#pragma once

#include "engine/records/codec.hpp"

#include <array>

// const RecordSpec& record_spec(const T*) with the given expecting text, unknown-member
// policy and member table.
#define BRISEL_RECORD(T, EXPECTING, UNKNOWN, ...)                                  \
  const ::brisel::records::RecordSpec& record_spec(const T*) {                   \
    static const ::brisel::records::RecordSpec spec(EXPECTING, UNKNOWN, {__VA_ARGS__}); \
    return spec;                                                                 \
  }

// The same, for records without a positional form.
#define BRISEL_RECORD_NO_ARRAY(T, EXPECTING, UNKNOWN, ...)                                  \
  const ::brisel::records::RecordSpec& record_spec(const T*) {                            \
    static const ::brisel::records::RecordSpec spec(EXPECTING, UNKNOWN, {__VA_ARGS__}, false); \
    return spec;                                                                          \
  }

// std::span<const std::string_view> enum_names(E): the variant names in declaration order.
#define BRISEL_ENUM_NAMES(E, ...)                                      \
  std::span<const std::string_view> enum_names(E) {                    \
    static constexpr std::string_view kNames[] = {__VA_ARGS__};        \
    return kNames;                                                     \
  }
