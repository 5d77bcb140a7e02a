// Read first (-include) by the fuzz target's own copy of the client tunnel
// (trox/Lanx/Impl/lanxwininet.cpp): the calls of the HTTP client library, the
// wake-up pipe and the host lookup go to the target's stand-ins, and the
// tunnel's own names change so that this copy and the one in trox_lanx (which
// the target links for everything else) do not meet.
#ifndef FUZZ_LANX_TUNNEL_TUNNEL_SEAMS_H
#define FUZZ_LANX_TUNNEL_TUNNEL_SEAMS_H

// The HTTP client library, answered from the fuzz input.
#define LanxHcOwner FuzzHcOwner
#define LanxHcRequest FuzzHcRequest
#define lanxHcAttach fuzz_lanxHcAttach
#define lanxHcDetach fuzz_lanxHcDetach
#define lanxHcOpenRequest fuzz_lanxHcOpenRequest
#define lanxHcSendRequest fuzz_lanxHcSendRequest
#define lanxHcSendRequestEx fuzz_lanxHcSendRequestEx
#define lanxHcQueryDataAvailable fuzz_lanxHcQueryDataAvailable
#define lanxHcReadFile fuzz_lanxHcReadFile
#define lanxHcWriteFile fuzz_lanxHcWriteFile
#define lanxHcEndRequest fuzz_lanxHcEndRequest
#define lanxHcCloseHandle fuzz_lanxHcCloseHandle
#define lanxHcEndingCount fuzz_lanxHcEndingCount

// A plain pipe in place of the loopback connection (no port taken per run),
// and no name lookup.
#define kyt_pipe_init fuzz_kyt_pipe_init
#define kyt_create_pipe fuzz_kyt_create_pipe
#define kyt_pipe_read_fd fuzz_kyt_pipe_read_fd
#define kyt_pipe_write fuzz_kyt_pipe_write
#define kyt_pipe_read fuzz_kyt_pipe_read
#define kyt_destroy_pipe fuzz_kyt_destroy_pipe
#define lanxHostByName fuzz_lanxHostByName

// The tunnel's own names.
#define lanxWinInetSession fuzz_lanxWinInetSession
#define lanxSetWinInetFunctions fuzz_lanxSetWinInetFunctions
#define lanx11WinInetCreatePipe fuzz_lanx11WinInetCreatePipe
#define lanx11WinInetConnect fuzz_lanx11WinInetConnect
#define lanx11WinInetInitConnection fuzz_lanx11WinInetInitConnection
#define lanx11WinInetClose fuzz_lanx11WinInetClose
#define lanx11WinInetRead fuzz_lanx11WinInetRead
#define lanx11WinInetWrite fuzz_lanx11WinInetWrite
#define lanx11WinInetReconnect fuzz_lanx11WinInetReconnect
#define lanx11WinInetWake fuzz_lanx11WinInetWake
#define lanxWinInetConnMsg fuzz_lanxWinInetConnMsg
#define lanxWinInetAckSize fuzz_lanxWinInetAckSize
#define lanxWinInetAddressText fuzz_lanxWinInetAddressText
#define lanxWinInetState fuzz_lanxWinInetState
#define lanxWinInetSetControlLimits fuzz_lanxWinInetSetControlLimits

#endif
