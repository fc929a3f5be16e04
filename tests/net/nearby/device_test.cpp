/*
 * Checks how nearby receivers are found: which source addresses count as local, which
 * announcements parse, and how answers collect in a list. Small builders make the raw datagrams
 * and socket addresses, so no socket is opened. parse_announcement judges the bytes alone, while
 * accept_answer also judges the address and port they came from. Accepted devices then go through
 * add_device, which drops repeats and bounds the list, and sort_devices, which orders it.
 */
#include "net/nearby/device.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace quillotone::net::nearby {
namespace {

// Lays out magic, 32 key bytes and name, which makes 13 + 32 + 6 = 51 bytes for "Studio". The
// vector starts out filled with key_byte; magic and name then overwrite both ends, and what
// remains between them is the key.
std::vector<std::uint8_t> announcement(std::string_view name, std::uint8_t key_byte = 1,
                                       std::string_view magic = "Quillotone/2!") {
    // Sized once and filled in place: growing a 13-byte vector by 32 bytes makes GCC 12 at -O3 see a
    // copy past its end that cannot happen (a false -Warray-bounds).
    std::vector<std::uint8_t> d(magic.size() + 32 + name.size(), key_byte);
    std::copy(magic.begin(), magic.end(), d.begin());
    std::copy(name.begin(), name.end(), d.begin() + static_cast<std::ptrdiff_t>(magic.size() + 32));
    return d;
}

// The port is stored in network byte order, as a socket would deliver it. The default is the port
// that accept_answer expects answers to come from.
sockaddr_storage v4(const char* ip, std::uint16_t port = 48100) {
    sockaddr_storage s{};
    auto& in = reinterpret_cast<sockaddr_in&>(s);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, ip, &in.sin_addr), 1) << ip;
    return s;
}

// Uses the same port as v4(), so when an IPv6 source is refused the port cannot be the reason.
sockaddr_storage v6(const char* ip) {
    sockaddr_storage s{};
    auto& in = reinterpret_cast<sockaddr_in6&>(s);
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(48100);
    EXPECT_EQ(::inet_pton(AF_INET6, ip, &in.sin6_addr), 1) << ip;
    return s;
}

TEST(Local, PrivateLoopbackAndLinkLocalIPv4Only) {
    struct Case {
        const char* ip;
        bool local;
    } cases[] = {
        {"10.0.0.5", true},       {"10.255.255.255", true}, {"11.0.0.1", false},
        {"172.16.0.1", true},     {"172.31.255.255", true}, {"172.15.255.255", false}, {"172.32.0.1", false},
        {"192.168.1.20", true},   {"192.169.0.1", false},   {"192.167.255.255", false},
        {"127.0.0.1", true},      {"169.254.1.1", true},    {"169.253.0.1", false},   {"169.255.0.1", false},
        {"203.0.113.7", false},   {"0.0.0.0", false},       {"255.255.255.255", false},
    };
    for (auto c : cases) EXPECT_EQ(local(v4(c.ip)), c.local) << c.ip;
    EXPECT_FALSE(local(v6("::1")));
    EXPECT_FALSE(local(v6("fe80::1")));
    EXPECT_FALSE(local(v6("::ffff:192.168.1.20")));  // mapped IPv4 is still IPv6
}

TEST(Announcement, AcceptsOnlyWellFormedNames) {
    const std::string sixty(60, 'a');
    std::string wide;
    for (int i = 0; i < 60; ++i) wide += "\u00e9";  // 60 characters, 120 bytes
    struct Case {
        std::string name;
        std::optional<std::string> expected;  // none: ignored
    } cases[] = {
        {"Studio", "Studio"},
        {"  Studio \n", "Studio"},                // surrounding white space removed
        {"\u3000Studio\u00a0", "Studio"},         // Unicode white space too
        {"Living Room", "Living Room"},
        {sixty, sixty},
        {" " + sixty + " ", sixty},               // 60 once trimmed
        {wide, wide},                             // counted in characters, not bytes
        {sixty + "a", std::nullopt},              // 61 characters
        {"Stu\tdio", std::nullopt},               // a tab inside
        {"Stu\u0085dio", std::nullopt},           // a C1 control
        {"", std::nullopt},
        {" \n ", std::nullopt},                   // empty once trimmed
        {"bad\xff", std::nullopt},                // not UTF-8
    };
    // Every key byte is 9, so reading the key one byte early would pull in the "!" of the magic,
    // and one byte late the first byte of the name.
    PublicKey nines;
    nines.fill(9);
    for (const auto& c : cases) {
        auto a = parse_announcement(announcement(c.name, 9));
        // Fatal on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(a.has_value(), c.expected.has_value()) << c.name;
        if (a) {
            EXPECT_EQ(a->name, *c.expected);
            EXPECT_EQ(a->public_key, nines);
        }
    }
}

// Each refused case differs from the accepted one in a single respect. 44 bytes is one less than
// the 45 that magic and key take up, so that datagram cannot hold a whole key.
TEST(Announcement, IgnoresOtherDatagramsAndSources) {
    auto good = announcement("Studio");
    EXPECT_TRUE(accept_answer(good, v4("192.168.1.20")));
    const std::vector<std::uint8_t> short44(good.begin(), good.begin() + 44);
    EXPECT_FALSE(accept_answer(short44, v4("192.168.1.20")));
    EXPECT_FALSE(accept_answer(announcement("Studio", 1, "Quillotone/2?"), v4("192.168.1.20")));
    EXPECT_FALSE(accept_answer(good, v4("192.168.1.20", 48101)));  // not from the receiver port
    EXPECT_FALSE(accept_answer(good, v4("203.0.113.7")));          // public address
    EXPECT_FALSE(accept_answer(good, v6("fe80::1")));

    auto d = accept_answer(good, v4("10.1.2.3"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, "Studio");
    EXPECT_EQ(d->address, (Ipv4{10, 1, 2, 3}));
}

TEST(DeviceList, FirstAnswerPerKeyWinsOrderIsByNameThenAddressAndTheListIsBounded) {
    std::vector<Device> list;
    // PublicKey{1} sets the first byte and leaves the rest zero, which is enough to make keys
    // distinct. Devices are told apart by key and not by name: two computers called "Studio" both
    // stay, while a second answer with key 1 is dropped even under a new name and address.
    add_device(list, {"Studio", PublicKey{1}, {192, 168, 1, 100}});
    add_device(list, {"Studio", PublicKey{2}, {192, 168, 1, 20}});
    add_device(list, {"Studio again", PublicKey{1}, {10, 0, 0, 5}});  // same computer: ignored
    add_device(list, {"Attic", PublicKey{3}, {10, 0, 0, 9}});
    add_device(list, {"Stud", PublicKey{4}, {10, 0, 0, 8}});
    add_device(list, {"\u00c9tage", PublicKey{5}, {10, 0, 0, 7}});  // bytewise: after ASCII
    sort_devices(list);

    std::vector<std::pair<std::string, Ipv4>> got;
    for (const auto& d : list) got.emplace_back(d.name, d.address);
    // "Stud" sorts before the longer "Studio", and equal names compare addresses as numbers, so
    // .20 comes before .100, which a text comparison would reverse.
    const std::vector<std::pair<std::string, Ipv4>> expected{
        {"Attic", {10, 0, 0, 9}},
        {"Stud", {10, 0, 0, 8}},
        {"Studio", {192, 168, 1, 20}},
        {"Studio", {192, 168, 1, 100}},
        {"\u00c9tage", {10, 0, 0, 7}},
    };
    EXPECT_EQ(got, expected);

    // Ever new keys fill the list up to its bound, then change nothing.
    for (std::uint8_t k = 10; k < 200; ++k) add_device(list, {"Fake", PublicKey{k}, {10, 0, 0, k}});
    // The loop offers 190 new keys on top of the 5 already held, so it reaches the bound only
    // while max_devices is at most 195.
    EXPECT_EQ(list.size(), max_devices);
    EXPECT_EQ(list.front().name, "Attic");  // the first answers stay
}

}  // namespace
}  // namespace quillotone::net::nearby
