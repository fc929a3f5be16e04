/*
 * Decides which network sources count as local and turns discovery answers into a list of
 * computers. accept_answer is the gate: it tests the source address and port first, and only then
 * has parse_announcement check and copy the datagram. Accepted devices go through add_device,
 * which keeps one entry per key, and sort_devices orders the finished list.
 */
#include "net/nearby/device.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/files.hpp"
#include "base/text.hpp"

namespace quillotone::net::nearby {

bool local(const Ipv4& a) {
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) || a[0] == 127 ||
           (a[0] == 169 && a[1] == 254);
}

bool local(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET) return false;
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    Ipv4 a;
    std::memcpy(a.data(), &in.sin_addr.s_addr, a.size());
    return local(a);
}

std::optional<Announcement> parse_announcement(std::span<const std::uint8_t> datagram) {
    // The size test comes first because the subtraction below would wrap around for a shorter
    // datagram.
    if (datagram.size() < announcement_header_size || !starts_with(datagram, nearby_answer)) return std::nullopt;
    const std::string_view raw(reinterpret_cast<const char*>(datagram.data()) + announcement_header_size,
                               datagram.size() - announcement_header_size);
    if (!files::valid_utf8(raw)) return std::nullopt;
    const std::string_view name = text::trim(raw);
    if (name.empty() || text::count_chars(name) > name_max_chars || text::has_control(name)) return std::nullopt;
    Announcement out{std::string(name), {}};
    std::copy_n(datagram.begin() + static_cast<std::ptrdiff_t>(nearby_answer.size()), out.public_key.size(),
                out.public_key.begin());
    return out;
}

std::optional<Device> accept_answer(std::span<const std::uint8_t> datagram, const sockaddr_storage& source) {
    if (!local(source)) return std::nullopt;
    // local has already established AF_INET, which this cast relies on.
    const auto& in = reinterpret_cast<const sockaddr_in&>(source);
    if (ntohs(in.sin_port) != receiver_port) return std::nullopt;
    auto a = parse_announcement(datagram);
    if (!a) return std::nullopt;
    Device d{std::move(a->name), a->public_key, {}};
    std::memcpy(d.address.data(), &in.sin_addr.s_addr, d.address.size());
    return d;
}

void add_device(std::vector<Device>& devices, Device device) {
    if (devices.size() >= max_devices) return;
    // Only the key is compared, so two computers that share a name both stay in the list.
    const bool known = std::any_of(devices.begin(), devices.end(),
                                   [&](const Device& d) { return d.public_key == device.public_key; });
    if (!known) devices.push_back(std::move(device));
}

void sort_devices(std::vector<Device>& devices) {
    // std::string's < is bytewise (char_traits<char> compares as unsigned char) with prefixes first.
    std::stable_sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.address < b.address;
    });
}

}  // namespace quillotone::net::nearby
