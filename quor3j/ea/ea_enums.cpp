// Texts of the entitlement library's enumerations.
#include "ea/ea_enums.h"

namespace {

// Turns the library's numeric codes into fixed texts, and a record status into a drop code. Most
// texts sit in tables indexed directly by the code, so an entry's position is its meaning and must
// follow the order of the enumeration. Lookup guards those tables and falls back to this shared
// text, while the page and node types go through switches that do not depend on numbering. Every
// text returned has static storage: callers may keep the pointer and must not free it.
const char kUnknown[] = "<unknown>";

// The code is the index: 0 gives the EA_OK text, 6 "Out of Memory" and 21 the last entry, while 22
// or -1 falls back to kUnknown. An entry added in the middle shifts the text of every code after
// it.
const char* const kErrors[] = {
    "No error(EA_OK)",
    "Asynchronous Operation Initiated(EA_ERR_PENDING)",
    "An unknown error occured(EA_ERR_UNKNOWN)",
    "Operation Is Unsupported(EA_ERR_UNSUPPORTED)",
    "Permission Denied(EA_ERR_PERMISSION_DENIED)",
    "Bad Parameter Specified(EA_ERR_BAD_PARAM)",
    "Out of Memory(EA_ERR_NOMEM)",
    "Unknown property(EA_ERR_UNKNOWN_PROPERTY)",
    "Unsupported Property Used(EA_ERR_UNSUPPORTED_PROPERTY)",
    "Busy, Try Again Later(EA_ERR_BUSY_TRY_LATER)",
    "Permission Denied for the Entitlement Operation(EA_ERR_ENTITLE_OP_DENIED)",
    "Could Not Create an Instance of the Entitlement Library(EA_ERR_LIB_CREATE_FAILED)",
    "Service not valid for subject(EA_ERR_SERVICE_SUBJECT_MISMATCH)",
    "Information not found(EA_ERR_NOT_FOUND)",
    "Channel(EA_ERR_CHANINIT_FAILED)",
    "MOX initialization failed(EA_ERR_MOXINIT_FAILED)",
    "CBE initialization failed(EA_ERR_CBEINIT_FAILED)",
    "Entitlement configuration initialization failed(EA_ERR_CONFIGINIT_FAILED)",
    "Termination of traverse operation(EA_ERR_END_TRAVERSE)",
    "Internal error in CBE subsystem(EA_ERR_CBE_INTERNALS)",
    "Cache needs to be refreshed(EA_ERR_STALE)",
    "Need a valid Nimbrel Handle(EA_ERR_NORYXHDL)",
};
// The closing _EA_PROPERTY_ZZZ entry sits at index 54 and has a text of its own, so looking up 54
// returns that name and only 55 and above give "<unknown>". A new property goes before it, at the
// same place as in the enumeration.
const char* const kProperties[] = {
    "EA_PROPERTY_EOA",
    "EA_PROPERTY_TIMEOUT",
    "EA_PROPERTY_GROUP",
    "EA_PROPERTY_PAGE_TYPE",
    "EA_PROPERTY_ACTION_NAME",
    "EA_PROPERTY_USER_NAME",
    "EA_PROPERTY_METHOD_NAME",
    "EA_PROPERTY_SERVICE_NAME",
    "EA_PROPERTY_SUBJECT_NAME",
    "EA_PROPERTY_CBE",
    "EA_PROPERTY_MSG_TYPE",
    "EA_PROPERTY_MSG_PTR",
    "EA_PROPERTY_MSG_FCLASS",
    "EA_PROPERTY_CBE_CACHE_CLIENT_PTR",
    "EA_PROPERTY_CBE_CACHE_CLIENT_SIZE",
    "EA_PROPERTY_CBE_STATE_PTR",
    "EA_PROPERTY_CBE_EVAL_FUNC",
    "EA_PROPERTY_MY_ENTL_LEVEL",
    "EA_PROPERTY_TRACE_LEVEL",
    "EA_PROPERTY_MOX_TYPE",
    "EA_PROPERTY_BYPASS_FLAG",
    "EA_PROPERTY_STICKY_CBE_FLAG",
    "EA_PROPERTY_PUBLISHCREATE_CHECK",
    "EA_PROPERTY_NON_BLOCKING_FLAG",
    "EA_PROPERTY_DECIDING_RECORD",
    "EA_PROPERTY_WILDCARD_SUBJECT",
    "EA_PROPERTY_CONFIG_VERSION",
    "EA_PROPERTY_CONFIG_LEVEL",
    "EA_PROPERTY_CONFIG_ADMIN_COUNT",
    "EA_PROPERTY_CONFIG_ADMIN_LIST",
    "EA_PROPERTY_CONFIG_ADMIN_ADD",
    "EA_PROPERTY_CONFIG_ADMIN_DROP",
    "EA_PROPERTY_CONFIG_BYPASS_FLAG",
    "EA_PROPERTY_CONFIG_STICKY_CBE_FLAG",
    "EA_PROPERTY_CONFIG_RESTORING_FLAG",
    "EA_PROPERTY_STATION",
    "EA_PROPERTY_APPLICATION",
    "EA_PROPERTY_PAGE_SUBJECT",
    "EA_PROPERTY_ASYNC_CALLBACK",
    "EA_PROPERTY_ASYNC_CLOSURE",
    "EA_PROPERTY_PRIVATE_FLAG",
    "EA_PROPERTY_INTERNAL_FLAG",
    "EA_PROPERTY_MNEMONIC",
    "EA_PROPERTY_GROUP_PREFIX",
    "EA_PROPERTY_IS_EMPTY",
    "EA_PROPERTY_DROP_CODE",
    "EA_PROPERTY_STATECHANGE_CODE",
    "EA_PROPERTY_ENTL_ZUB_DOWN",
    "EA_PROPERTY_ENTL_INITSTATE",
    "EA_PROPERTY_USE_RYX",
    "EA_PROPERTY_RYX_SERVICE",
    "EA_PROPERTY_RYX_NETWORK",
    "EA_PROPERTY_RYX_DAEMON",
    "EA_PROPERTY_USE_QUOR3",
    "_EA_PROPERTY_ZZZ",
};
// Code 0 yields "EA_STATECHANGE_UNKNOWN", a different text from the "<unknown>" that a code
// outside the table gets.
const char* const kStateChanges[] = {
    "EA_STATECHANGE_UNKNOWN",
    "EA_STATECHANGE_ALREADY_COMPLETE",
    "EA_STATECHANGE_NOW_COMPLETE",
    "EA_STATECHANGE_RESTORE",
    "EA_STATECHANGE_MIGRATE",
    "EA_STATECHANGE_DROP",
    "EA_STATECHANGE_ADD_ENTITLEMENT",
    "EA_STATECHANGE_SET_GROUP",
    "EA_STATECHANGE_SET_MNEMONIC",
    "EA_STATECHANGE_UPDATE",
    "EA_STATECHANGE_INDIRECT",
    "EA_STATECHANGE_DESTROY",
    "EA_STATECHANGE_DAMAGED",
    "EA_STATECHANGE_WAITING_GROUP",
    "_EA_STATECHANGE_ZZZ",
};
// Several entries share a row, so count from left to right: 2 is the channel failure, 3 the
// channel, 7 complete and 8 failure.
const char* const kInitStates[] = {
    "EA_INITSTATE_NONE",    "EA_INITSTATE_STATIC",   "EA_INITSTATE_CHANNEL_FAILURE",
    "EA_INITSTATE_CHANNEL", "EA_INITSTATE_MOX",      "EA_INITSTATE_CONFIG",
    "EA_INITSTATE_CBE",     "EA_INITSTATE_COMPLETE", "EA_INITSTATE_FAILURE",
    "_EA_INITSTATE_ZZZ",
};
// There is no closing marker here, so 4 is the last index with a text and 5 already gives
// "<unknown>".
const char* const kEvalMsgTypes[] = {
    "EA_EVALMSGTYPE_UNKNOWN",      "EA_EVALMSGTYPE_ASCII", "EA_EVALMSGTYPE_MOX_MSG_FORM_DELTAS",
    "EA_EVALMSGTYPE_MOX_MSG_FORM", "EA_EVALMSGTYPE_FORM",
};
// Each text joins a status name with the drop code it leads to. Entry 0 only starts with
// "<unknown>"; a code out of range returns that word alone.
const char* const kDropCodes[] = {
    "<unknown>(EA_DROP_UNKNOWN)",
    "STATUS_TEMP_UNAVAIL(EA_DROP_RESTORE)",
    "STATUS_ENTITLEMENT_MIGRATED(EA_DROP_MIGRATE)",
    "STATUS_BAD_NAME(EA_DROP_UPDATE)",
};

// The table is taken by reference to an array, so N comes from its initializer and the bound
// follows when entries are added. Passing a plain pointer would not compile. Negative values are
// refused before the index is used.
template <int N>
const char* Lookup(const char* const (&table)[N], int value) {
  return (value >= 0 && value < N) ? table[value] : kUnknown;
}

}  // namespace

extern "C" {

const char* Ea_Errorcode_String(int code) { return Lookup(kErrors, code); }
const char* Ea_Property_String(int property) { return Lookup(kProperties, property); }
const char* Ea_StateChangeCode_String(int code) { return Lookup(kStateChanges, code); }
const char* Ea_InitState_String(int state) { return Lookup(kInitStates, state); }
const char* Ea_EvalMsgType_String(int type) { return Lookup(kEvalMsgTypes, type); }
const char* Ea_DropCode_String(int code) { return Lookup(kDropCodes, code); }

// Maps the status number of a record to the code whose text Ea_DropCode_String gives. Status 23,
// for example, becomes EA_DROP_MIGRATE; a status without a case, 0 included, becomes
// EA_DROP_UNKNOWN and is not an error.
int Ea_DropCode_FromRecStatus(int status) {
  switch (status) {
    case 7:
      return EA_DROP_RESTORE;
    case 23:
      return EA_DROP_MIGRATE;
    case 1:
      return EA_DROP_UPDATE;
    default:
      return EA_DROP_UNKNOWN;
  }
}

const char* Ea_EntitlePageType_String(int type) {
  switch (type) {
    case ENT2_NUMERIC:
      return "ENT2_NUMERIC";
    case ENT2_ALPHANUMERIC:
      return "ENT2_ALPHANUMERIC";
    default:
      return kUnknown;
  }
}

// Cases name the enumerators, so renumbering them cannot mix up the texts, but a new node type
// reads as "<unknown>" until it gets a case here.
const char* Ea_EntitleNodeType_String(int type) {
  switch (type) {
    case ENTL_FULL_SUBJECT:
      return "ENTL_FULL_SUBJECT";
    case ENTL_PAGE_RANGE:
      return "ENTL_PAGE_RANGE";
    case ENTL_MOX_SUBJECT:
      return "ENTL_MOX_SUBJECT";
    case ENTL_GROUP:
      return "ENTL_GROUP";
    case ENTL_PAGE:
      return "ENTL_PAGE";
    case ENTL_PAGE_WILDCARD:
      return "ENTL_PAGE_WILDCARD";
    default:
      return kUnknown;
  }
}

}  // extern "C"
