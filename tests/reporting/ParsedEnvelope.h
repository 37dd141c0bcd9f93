#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

// One envelope as the service reads it: the header line, the item header and the event JSON.
struct ParsedEnvelope {
    nlohmann::json header;
    nlohmann::json itemHeader;
    nlohmann::json event;
    std::string payload;
};

// Splits and parses an envelope; fails the test when its framing is wrong.
inline ParsedEnvelope parseEnvelope(const std::string& body) {
    ParsedEnvelope parsed;
    const auto first = body.find('\n');
    const auto second = body.find('\n', first + 1);
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    if (first == std::string::npos || second == std::string::npos) return parsed;
    parsed.header = nlohmann::json::parse(body.substr(0, first));
    parsed.itemHeader = nlohmann::json::parse(body.substr(first + 1, second - first - 1));
    const std::size_t length = parsed.itemHeader.value("length", std::size_t{0});
    parsed.payload = body.substr(second + 1, length);
    EXPECT_EQ(parsed.payload.size(), length);
    EXPECT_EQ(body.substr(second + 1 + length), "\n");
    parsed.event = nlohmann::json::parse(parsed.payload);
    return parsed;
}

// "Sentry a=1, b=2" → {a: 1, b: 2}
inline std::map<std::string, std::string> parseAuthHeader(std::string value) {
    std::map<std::string, std::string> fields;
    const std::string scheme = "Sentry ";
    EXPECT_EQ(value.rfind(scheme, 0), 0u) << value;
    value.erase(0, scheme.size());
    std::size_t start = 0;
    while (start < value.size()) {
        auto end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        auto field = value.substr(start, end - start);
        field.erase(0, field.find_first_not_of(' '));
        const auto equals = field.find('=');
        fields[field.substr(0, equals)] = equals == std::string::npos ? "" : field.substr(equals + 1);
        start = end + 1;
    }
    return fields;
}
