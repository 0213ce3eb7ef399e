// ICP datagrams from peers: the packet reader, and the answer the ICP server gives. A packet
// that decodes must encode to the same bytes; an answer must itself be a packet that decodes,
// for the same request number, and the URL the cache is asked about must be in normal form.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/misc.h"
#include "fuzz_util.h"
#include "parents/forward.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const bool hit = in.byte() & 1;
  const std::string_view datagram = in.rest();

  const std::optional<IcpPacket> packet = icp_packet_decode(datagram);
  if (packet) {
    FUZZ_CHECK(icp_packet_encode(*packet) == datagram, "encode(decode(d)) == d");
    (void)icp_opcode_name(packet->opcode);
  }

  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string asked;
  const IcpCacheLookup cached = [&](const std::string &url) {
    asked = url;
    return hit;
  };
  const IcpPeerCheck peer = [](in_addr) { return true; };
  const std::optional<std::string> answer = icp_answer(datagram, from, cached, peer);
  if (!packet || packet->opcode == ICP_OP_INVALID) {
    FUZZ_CHECK(!answer, "no answer to a malformed or invalid message");
    return 0;
  }
  FUZZ_CHECK(answer.has_value(), "a valid message is answered");
  const std::optional<IcpPacket> reply = icp_packet_decode(*answer);
  FUZZ_CHECK(reply.has_value(), "the answer is a valid packet");
  FUZZ_CHECK(reply->reqnum == packet->reqnum, "the answer names the query's number");
  if (reply->opcode == ICP_OP_HIT || reply->opcode == ICP_OP_MISS) {
    FUZZ_CHECK(packet->opcode == ICP_OP_QUERY, "only a query gets a hit or a miss");
    FUZZ_CHECK((reply->opcode == ICP_OP_HIT) == hit, "the cache's answer is given");
    const std::optional<URL> url = url_parse(asked);
    FUZZ_CHECK(url && url_create(*url) == asked, "the cache is asked a URL in normal form");
  } else {
    FUZZ_CHECK(reply->opcode == ICP_OP_INVALID, "otherwise ICP_OP_INVALID");
  }
  // Never answered with ICP_OP_INVALID by a peer that uses this answer: no bouncing.
  FUZZ_CHECK(!icp_answer(*answer, from, cached, peer) || reply->opcode != ICP_OP_INVALID,
             "an invalid answer is not answered again");
  return 0;
}
