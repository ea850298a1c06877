// Any datagram through the responder's parser and reply builder, with a
// resolver that answers every label with a mix of good and bad address
// texts: nothing crashes, a reply echoes the query's ID and question and
// is always a response with QDCOUNT 1, and a datagram that parses gets an
// answer unless it is itself a response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "service/networking/dns_responder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::dns;
    const std::span<const std::uint8_t> datagram(data, size);
    const auto resolve = [](const std::string& label) -> std::optional<DNSAddresses> {
        if (label.size() % 3 == 0) return std::nullopt;
        return DNSAddresses{{"10.0.0.1", label, "192.168.64.2"}, {"fd00::1", label}};
    };
    const auto question = parseQuery(datagram);
    const auto reply = handleQuery(datagram, resolve);
    if (!question) {
        if (reply) std::abort();
        return 0;
    }
    if (question->end > size || question->end < 17) std::abort();
    const bool isResponse = (data[2] & 0x80) != 0;
    if (isResponse != !reply) std::abort();
    if (!reply) return 0;
    if (reply->size() < question->end) std::abort();
    if ((*reply)[0] != data[0] || (*reply)[1] != data[1]) std::abort();
    if (((*reply)[2] & 0xFE) != 0x84 || ((*reply)[2] & 1) != (data[2] & 1)) std::abort();
    if ((*reply)[4] != 0 || (*reply)[5] != 1 || (*reply)[10] != 0 || (*reply)[11] != 0) std::abort();
    for (std::size_t i = 12; i < question->end; ++i)
        if ((*reply)[i] != data[i]) std::abort();
    const std::size_t answers = static_cast<std::size_t>((*reply)[6] << 8 | (*reply)[7]);
    const std::size_t rest = reply->size() - question->end;
    if (answers == 0 ? rest != 0 : (rest != answers * 16 && rest != answers * 28)) std::abort();
    return 0;
}
