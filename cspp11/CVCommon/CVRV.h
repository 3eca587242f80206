#pragma once
// Result codes of the system. 0 is success; the system's own codes form the family 0xE2000xxx; a card
// status word other than 90 00 is returned as 0xC0000000 | SW1SW2 (CVR_CARD_STATUS). Only the
// provider's MapError turns them into Windows codes.
#include <cstdint>

typedef uint32_t CVRV;

constexpr CVRV CVR_OK = 0;
constexpr CVRV CVR_GENERAL_FAILURE = 0xE2000002;      // a wait, a release, an OS call or a state test failed
constexpr CVRV CVR_INVALID_HANDLE = 0xE2000004;       // invalid handle or entry not found
constexpr CVRV CVR_INVALID_PARAMETER = 0xE2000005;    // null pointer, length or value out of range
constexpr CVRV CVR_NO_MEMORY = 0xE2000006;
constexpr CVRV CVR_BUFFER_TOO_SMALL = 0xE2000007;     // the required length is written back
constexpr CVRV CVR_NOT_SUPPORTED = 0xE2000008;
constexpr CVRV CVR_RESERVED_OPERATION = 0xE2000009;
constexpr CVRV CVR_DATA_INVALID = 0xE200000A;         // blob, TLV, padding, MAC, a length that does not fit
constexpr CVRV CVR_DATA_LEN_INVALID = 0xE200000B;     // more than the file holds; not a block multiple
constexpr CVRV CVR_ALREADY_INITIALIZED = 0xE2000010;
constexpr CVRV CVR_MAILBOX_NOT_INITIALIZED = 0xE2000012;
constexpr CVRV CVR_MAILBOX_NO_COMM = 0xE2000013;
constexpr CVRV CVR_SEND_FAILED = 0xE2000014;
constexpr CVRV CVR_RECEIVE_FAILED = 0xE2000015;
constexpr CVRV CVR_MAILBOX_NOT_RECOGNISED = 0xE2000016;
constexpr CVRV CVR_DRIVE_ENUM_FAILED = 0xE2000017;
constexpr CVRV CVR_MAILBOX_OPEN_FAILED = 0xE2000018;
constexpr CVRV CVR_DEVICE_MUTEX_FAILED = 0xE2000019;
constexpr CVRV CVR_WAIT_CANCELLED = 0xE2000020;
constexpr CVRV CVR_OPERATION_ACTIVE = 0xE2000021;
constexpr CVRV CVR_MECHANISM_NOT_SUPPORTED = 0xE2000022;
constexpr CVRV CVR_PIN_INCORRECT = 0xE2000030;
constexpr CVRV CVR_PIN_LOCKED = 0xE2000031;
constexpr CVRV CVR_PIN_LEN_RANGE = 0xE2000032;
constexpr CVRV CVR_DEVICE_UNREACHABLE = 0xE2000100;
constexpr CVRV CVR_NO_DEVICE = 0xE2000101;
constexpr CVRV CVR_COMM_BUFFER_FAILED = 0xE2000102;
constexpr CVRV CVR_TIMEOUT = 0xE2000103;
constexpr CVRV CVR_UNKNOWN_READER = 0xE2000105;
constexpr CVRV CVR_SECURITY_VIOLATION = 0xE2000106;
constexpr CVRV CVR_UNKNOWN_DEVICE_TYPE = 0xE2000107;
constexpr CVRV CVR_NOT_FORMATTED = 0xE2000108;
constexpr CVRV CVR_SCSI_COMMAND_FAILED = 0xE2000109;
constexpr CVRV CVR_SCSI_RESPONSE_FAILED = 0xE200010A;
constexpr CVRV CVR_FILE_NOT_FOUND = 0xE2000200;
constexpr CVRV CVR_MAILBOX_READ_OPEN_FAILED = 0xE2000201;
constexpr CVRV CVR_FILE_FAILURE_202 = 0xE2000202;
constexpr CVRV CVR_FILE_FAILURE_203 = 0xE2000203;
constexpr CVRV CVR_ALG_NOT_SUPPORTED = 0xE2000300;
constexpr CVRV CVR_KEY_NOT_EXPORTABLE = 0xE2000301;
constexpr CVRV CVR_KEY_NOT_USABLE = 0xE2000302;
constexpr CVRV CVR_KEY_EXISTS = 0xE2000303;
constexpr CVRV CVR_NO_USER_KEY = 0xE2000304;
constexpr CVRV CVR_WRONG_STATE = 0xE2000305;
constexpr CVRV CVR_KEY_STATE_306 = 0xE2000306;
constexpr CVRV CVR_KEY_OPERATION_NOT_INITIALIZED = 0xE2000307;
constexpr CVRV CVR_KEY_INCOMPLETE = 0xE2000308;
constexpr CVRV CVR_KEY_LEN_INVALID = 0xE2000309;
constexpr CVRV CVR_CARD_RESULT_MISMATCH = 0xE200030A;
constexpr CVRV CVR_DATA_30B = 0xE200030B;
constexpr CVRV CVR_SIGNATURE_INVALID = 0xE200030C;
constexpr CVRV CVR_HASH_STATE_30F = 0xE200030F;
constexpr CVRV CVR_HASH_FINISHED = 0xE2000310;
constexpr CVRV CVR_KEY_STATE_311 = 0xE2000311;
constexpr CVRV CVR_NO_FREE_KEY_SLOT = 0xE2000312;
constexpr CVRV CVR_KEYSPEC_INVALID = 0xE2000313;
constexpr CVRV CVR_CONTAINER_FULL = 0xE2000400;
constexpr CVRV CVR_CONTAINER_EXISTS = 0xE2000401;
constexpr CVRV CVR_CONTAINER_NOT_FOUND = 0xE2000402;
constexpr CVRV CVR_NO_CONTAINER_RECORD = 0xE2000403;
constexpr CVRV CVR_DATA_FILE_ABSENT = 0xE2000500;
constexpr CVRV CVR_CERT_ABSENT = 0xE2000501;
constexpr CVRV CVR_CERT_INVALID = 0xE2000502;
constexpr CVRV CVR_PARAM_601 = 0xE2000601;
constexpr CVRV CVR_LEN_603 = 0xE2000603;

// Values outside the family that lower layers return and MapError passes unchanged.
constexpr CVRV CVR_BLOCK_NOT_ALIGNED = 33;            // one-call cipher: not a block multiple, no padding
constexpr CVRV CVR_DERIVE_BAD_ARGUMENT = 0xE0320002;  // key derivation: bad argument

// A card status word other than 90 00.
constexpr CVRV CVR_CARD_STATUS_BASE = 0xC0000000;
constexpr CVRV CVR_CARD_STATUS(uint8_t sw1, uint8_t sw2) {
  return CVR_CARD_STATUS_BASE | (static_cast<CVRV>(sw1) << 8) | sw2;
}
