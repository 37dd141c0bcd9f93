#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

namespace audrel {

// An error enumeration whose raw value is a fixed text. `Traits` gives the cases (`Case`, numbered from
// 0 in declaration order), their texts (`rawValues`, in the same order) and the type's name (`typeName`).
// Each traits type makes a distinct error type, so callers tell two enumerations apart by type even where
// they share a text.
template <class Traits>
class TextRawValueError : public std::exception {
  public:
    using Case = typename Traits::Case;

    TextRawValueError(Case kind) : kind_(kind) {}  // NOLINT: a case converts to its error

    // The case whose raw value is exactly `raw` (case-sensitive), else nothing.
    static std::optional<TextRawValueError> fromRawValue(std::string_view raw) {
        for (std::size_t i = 0; i < Traits::rawValues.size(); ++i) {
            if (Traits::rawValues[i] == raw) return TextRawValueError(static_cast<Case>(i));
        }
        return std::nullopt;
    }
    static std::string_view rawValue(Case kind) { return Traits::rawValues[static_cast<std::size_t>(kind)]; }
    static constexpr std::string_view typeName() { return Traits::typeName; }

    Case kind() const { return kind_; }
    std::string_view rawValue() const { return rawValue(kind_); }
    // The raw value; the texts are literals, so the pointer stays valid.
    const char* what() const noexcept override { return rawValue(kind_).data(); }

    bool operator==(const TextRawValueError& other) const { return kind_ == other.kind_; }
    bool operator==(Case kind) const { return kind_ == kind; }

  private:
    Case kind_;
};

}  // namespace audrel

template <class Traits>
struct std::hash<audrel::TextRawValueError<Traits>> {
    std::size_t operator()(const audrel::TextRawValueError<Traits>& error) const noexcept {
        return std::hash<std::size_t>{}(static_cast<std::size_t>(error.kind()));
    }
};
