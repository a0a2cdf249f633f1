// The wire protocol in one place: cell layout and commands, onion-skin and
// relay sizes, relay commands and END reasons, flow-control windows and the
// CPU-worker message layout. Every module that reads or writes these bytes
// takes its sizes from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv {

// ---- Cells -----------------------------------------------------------------

// A cell on a link is exactly 512 bytes: circuit ID (2, big-endian),
// command (1), payload (509).
constexpr size_t CELL_WIRE_LEN = 512;
constexpr size_t CELL_HEADER_LEN = 3;
constexpr size_t CELL_PAYLOAD_LEN = 509;
static_assert(CELL_HEADER_LEN + CELL_PAYLOAD_LEN == CELL_WIRE_LEN);
constexpr size_t CELL_WIRE_COMMAND_OFFSET = 2;  // the command's byte in the wire form

constexpr uint8_t CELL_CMD_PADDING = 0;
constexpr uint8_t CELL_CMD_CREATE = 1;
constexpr uint8_t CELL_CMD_CREATED = 2;
constexpr uint8_t CELL_CMD_RELAY = 3;
constexpr uint8_t CELL_CMD_DESTROY = 4;

// One cell, unpacked. The circuit ID is in host order here.
struct cell_t {
  uint16_t circ_id = 0;
  uint8_t command = 0;
  uint8_t payload[CELL_PAYLOAD_LEN] = {};
};

// Which way a cell travels on its circuit.
constexpr int CELL_DIRECTION_IN = 1;   // toward the circuit's origin
constexpr int CELL_DIRECTION_OUT = 2;  // away from the circuit's origin

// ---- Onion skins and hop keys ---------------------------------------------

// CREATE payload: the origin's Diffie-Hellman value sealed to the onion key.
constexpr size_t ONIONSKIN_REQUEST_LEN = 186;
// CREATED payload and RELAY_EXTENDED data: Y (128) and the key hash (20).
constexpr size_t ONIONSKIN_ANSWER_LEN = 148;
// Key material of one hop: two digest seeds and two AES-128 keys.
constexpr size_t CPATH_KEY_MATERIAL_LEN = 72;
// The handshake derives the 20-byte key hash followed by the hop's keys.
constexpr size_t ONION_HANDSHAKE_DIGEST_LEN = 20;
constexpr size_t ONION_DERIVED_LEN = ONION_HANDSHAKE_DIGEST_LEN + CPATH_KEY_MATERIAL_LEN;

// Which handshake keyed a hop. The values are this process's own.
enum onion_kind_t : uint8_t {
  ONION_KIND_NONE = 0,    // no CREATE handshake (yet)
  ONION_KIND_TAP = 1,     // the 0.0.7 skin
  ONION_KIND_X25519 = 2,  // the X25519 skin
  ONION_KIND_REND = 3,    // a hidden service's rendezvous hop (its own 0.0.7 handshake)
};
// "tap", "x25519", "rend", or "-" for none: the names logs and the status
// block use.
constexpr const char *onion_kind_name(onion_kind_t kind) {
  switch (kind) {
    case ONION_KIND_TAP:
      return "tap";
    case ONION_KIND_X25519:
      return "x25519";
    case ONION_KIND_REND:
      return "rend";
    default:
      return "-";
  }
}

// The X25519 skin, carried in the same 186 bytes: magic (16), key id (8),
// the origin's ephemeral public key (32), the tag of its empty payload (16),
// then zeros. Its answer, in the same 148 bytes: the router's ephemeral
// public key (32), its tag (16), then zeros. See docs/circuit-handshake.md.
constexpr char ONION_X25519_MAGIC[] = "KIV x25519 nk v1";
constexpr size_t ONION_X25519_MAGIC_LEN = sizeof ONION_X25519_MAGIC - 1;
constexpr size_t ONION_X25519_KEY_ID_LEN = 8;
constexpr size_t ONION_X25519_PUBLIC_LEN = 32;
constexpr size_t ONION_X25519_TAG_LEN = 16;
constexpr size_t ONION_X25519_SKIN_USED_LEN = ONION_X25519_MAGIC_LEN + ONION_X25519_KEY_ID_LEN +
                                              ONION_X25519_PUBLIC_LEN + ONION_X25519_TAG_LEN;
constexpr size_t ONION_X25519_ANSWER_USED_LEN = ONION_X25519_PUBLIC_LEN + ONION_X25519_TAG_LEN;
static_assert(ONION_X25519_MAGIC_LEN == 16 && ONION_X25519_SKIN_USED_LEN == 72);
static_assert(ONION_X25519_ANSWER_USED_LEN == 48);
// The Noise protocol name (zero-padded to 32 bytes it is the first h) and
// the prologue's label, which the router's 20-byte identity digest follows.
constexpr char ONION_X25519_PROTOCOL_NAME[] = "Noise_NK_25519_AESGCM_SHA256";
constexpr char ONION_X25519_PROLOGUE_LABEL[] = "kiv circuit handshake v1";
constexpr size_t ONION_X25519_PROLOGUE_LABEL_LEN = sizeof ONION_X25519_PROLOGUE_LABEL - 1;
static_assert(ONION_X25519_PROLOGUE_LABEL_LEN == 24);
// The descriptor line that publishes a router's X25519 onion key: this
// keyword after "opt ", then the 32 bytes in base64 with padding.
constexpr char ONION_X25519_DESCRIPTOR_KEYWORD[] = "onion-key-x25519";
constexpr size_t ONION_X25519_BASE64_LEN = 44;

// ---- Routers -------------------------------------------------------------------

// A router's nickname is 1 to this many letters and digits.
constexpr int MAX_NICKNAME_LEN = 19;

// ---- Hidden services ---------------------------------------------------------

// A service ID: base32 of the first 10 bytes of the key digest.
constexpr size_t REND_SERVICE_ID_LEN = 16;

// ---- Circuits ----------------------------------------------------------------

constexpr uint32_t CIRCUIT_MAGIC = 0x35315243u;
// Buffer for one route line in the log.
constexpr size_t CIRCUIT_ROUTE_LOG_LEN = 1024;

// ---- Relay cells -------------------------------------------------------------

// Relay header at the front of a RELAY cell's payload: command (1),
// recognized (2), stream_id (2), integrity (4), length (2); then the data.
constexpr size_t RELAY_HEADER_LEN = 11;
constexpr size_t RELAY_INTEGRITY_LEN = 4;
constexpr size_t RELAY_PAYLOAD_SIZE = CELL_PAYLOAD_LEN - RELAY_HEADER_LEN;  // 498
static_assert(RELAY_PAYLOAD_SIZE == 498);
// Offsets into the payload, for code that must touch one field in place.
constexpr size_t RELAY_OFFSET_RECOGNIZED = 1;
constexpr size_t RELAY_OFFSET_INTEGRITY = 5;

constexpr uint8_t RELAY_BEGIN = 1;
constexpr uint8_t RELAY_DATA = 2;
constexpr uint8_t RELAY_END = 3;
constexpr uint8_t RELAY_CONNECTED = 4;
constexpr uint8_t RELAY_SENDME = 5;
constexpr uint8_t RELAY_EXTEND = 6;
constexpr uint8_t RELAY_EXTENDED = 7;
constexpr uint8_t RELAY_TRUNCATE = 8;
constexpr uint8_t RELAY_TRUNCATED = 9;
constexpr uint8_t RELAY_PADDING = 10;
constexpr uint8_t RELAY_ESTABLISH_INTRO = 32;
constexpr uint8_t RELAY_ESTABLISH_RENDEZVOUS = 33;
constexpr uint8_t RELAY_INTRODUCE1 = 34;
constexpr uint8_t RELAY_INTRODUCE2 = 35;
constexpr uint8_t RELAY_RENDEZVOUS1 = 36;
constexpr uint8_t RELAY_RENDEZVOUS2 = 37;
constexpr uint8_t RELAY_INTRO_ESTABLISHED = 38;
constexpr uint8_t RELAY_RENDEZVOUS_ESTABLISHED = 39;
constexpr uint8_t RELAY_INTRODUCE_ACK = 40;
constexpr uint8_t RELAY_REND_COMMAND_MIN = RELAY_ESTABLISH_INTRO;
constexpr uint8_t RELAY_REND_COMMAND_MAX = RELAY_INTRODUCE_ACK;

// RELAY_EXTEND data: IPv4 address (4), OR port (2), onion skin (186).
constexpr size_t RELAY_EXTEND_LEN = 4 + 2 + ONIONSKIN_REQUEST_LEN;

// END reasons: the first data byte of RELAY_END.
constexpr uint8_t END_REASON_MISC = 1;
constexpr uint8_t END_REASON_RESOLVE_FAILED = 2;
constexpr uint8_t END_REASON_CONNECT_FAILED = 3;
constexpr uint8_t END_REASON_EXIT_POLICY = 4;
constexpr uint8_t END_REASON_DESTROYED = 5;
constexpr uint8_t END_REASON_DONE = 6;
constexpr uint8_t END_REASON_TIMEOUT = 7;
constexpr uint8_t END_REASON_MIN = END_REASON_MISC;
constexpr uint8_t END_REASON_MAX = END_REASON_TIMEOUT;
// Kiv's half-close (docs/half-close.md), outside the range above: the
// client's application has shut down its sending side and reads on. Sent
// only for streams whose CONNECTED carried CONNECTED_FLAG_HALF_CLOSE; a
// node without the extension takes it as an END of unknown reason and
// closes the stream in order, as END_REASON_DONE would.
constexpr uint8_t END_REASON_DONE_SENDING = 8;

// RELAY_CONNECTED data: the destination's IPv4 address (4 bytes; zero, or
// nothing at all, from a hidden service), then Kiv's flags byte, which
// older readers never look at.
constexpr size_t CONNECTED_ADDR_LEN = 4;
constexpr size_t CONNECTED_PAYLOAD_LEN = CONNECTED_ADDR_LEN + 1;
// The exit (or hidden service) takes END_REASON_DONE_SENDING on this stream.
constexpr uint8_t CONNECTED_FLAG_HALF_CLOSE = 0x01;

// ---- Logging -------------------------------------------------------------------

// Warnings a peer can provoke at will are logged at most once this many
// seconds, with the count of those held back.
constexpr int PEER_WARNING_INTERVAL = 60;

// ---- Flow control ------------------------------------------------------------

// Only DATA cells count against windows. A receiver acknowledges with a SENDME
// whenever its deliver window falls below START - STEP, so an honest peer
// never lets a package window grow beyond START.
constexpr int CIRCUIT_WINDOW_START = 1000;
constexpr int CIRCUIT_WINDOW_STEP = 100;
constexpr int CIRCUIT_SENDME_THRESHOLD = CIRCUIT_WINDOW_START - CIRCUIT_WINDOW_STEP;  // 900
constexpr int STREAM_WINDOW_START = 500;
constexpr int STREAM_WINDOW_STEP = 50;
constexpr int STREAM_SENDME_THRESHOLD = STREAM_WINDOW_START - STREAM_WINDOW_STEP;  // 450

// ---- CPU workers ----------------------------------------------------------

constexpr uint8_t CPUWORKER_TASK_ONION = 2;
constexpr int CPUWORKER_LIMIT = 16;
// Questions an idle worker takes from the queue at once: enough that under
// load the main thread's wake-up, read and write per batch cost little per
// answer, few enough that the last answer of a batch waits little for the
// first (16 of the costlier 0.0.7 skins take about 6 ms).
constexpr int CPUWORKER_BATCH_MAX = 16;
// The tag naming a circuit inside the process: p_conn's addr (4) and
// port (2), and p_circ_id (2), in the machine's byte order.
constexpr size_t CPUWORKER_TAG_LEN = 8;
// Question: task (1), tag (8), onion skin (186).
constexpr size_t LEN_ONION_QUESTION = 1 + CPUWORKER_TAG_LEN + ONIONSKIN_REQUEST_LEN;
// Reply: success (1), tag (8), answer (148), key material (72), key hash
// (20; for a 0.0.7 skin the same bytes as the answer's last 20).
constexpr size_t LEN_ONION_RESPONSE = 1 + CPUWORKER_TAG_LEN + ONIONSKIN_ANSWER_LEN +
                                      CPATH_KEY_MATERIAL_LEN + ONION_HANDSHAKE_DIGEST_LEN;
static_assert(LEN_ONION_QUESTION == 195);
static_assert(LEN_ONION_RESPONSE == 249);

// ---- SOCKS (application side) ----------------------------------------------

constexpr uint8_t SOCKS4_VERSION = 4;
constexpr uint8_t SOCKS5_VERSION = 5;
constexpr uint8_t SOCKS_COMMAND_CONNECT = 1;
// SOCKS 4/4a request: version, command, port (2), address (4), then the
// NUL-terminated user ID (and for 4a the NUL-terminated host name).
constexpr size_t SOCKS4_REQUEST_HEADER_LEN = 8;
// Longest user ID we wait for; we ignore it, and without a cap a client
// that never sends the NUL could make us buffer megabytes.
constexpr size_t SOCKS4_USERID_MAX = 1024;
// SOCKS 5 request: version, command, reserved, address type, address, port.
constexpr size_t SOCKS5_REQUEST_MIN_LEN = 8;
constexpr size_t SOCKS5_IPV4_REQUEST_LEN = 10;
// Bytes of a host-name request besides the name: 4 header bytes, the
// length byte and the port.
constexpr size_t SOCKS5_HOSTNAME_REQUEST_OVERHEAD = 7;
constexpr uint8_t SOCKS5_ATYPE_IPV4 = 1;
constexpr uint8_t SOCKS5_ATYPE_HOSTNAME = 3;
constexpr uint8_t SOCKS5_METHOD_NO_AUTH = 0;
constexpr uint8_t SOCKS5_METHOD_NONE_ACCEPTABLE = 0xFF;
// Replies written when the parser has not prepared one.
constexpr size_t SOCKS4_REPLY_LEN = 8;
constexpr uint8_t SOCKS4_REPLY_GRANTED = 90;
constexpr uint8_t SOCKS4_REPLY_REJECTED = 91;
constexpr size_t SOCKS5_REPLY_LEN = 10;
constexpr uint8_t SOCKS5_REPLY_SUCCEEDED = 0;
constexpr uint8_t SOCKS5_REPLY_FAILURE = 1;

}  // namespace kiv
