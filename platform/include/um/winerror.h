// Win32 error codes (GetLastError).
#pragma once

// Names a subset of the Win32 error codes, in ascending order with gaps, for comparison with
// GetLastError. Success has two names for the same 0. The codes are positive decimal values rather
// than HRESULTs, so a test for a negative number detects none of them.
#define ERROR_SUCCESS               0L
#define NO_ERROR                    0L
#define ERROR_INVALID_FUNCTION      1L
#define ERROR_FILE_NOT_FOUND        2L
#define ERROR_PATH_NOT_FOUND        3L
#define ERROR_ACCESS_DENIED         5L
#define ERROR_INVALID_HANDLE        6L
#define ERROR_NOT_ENOUGH_MEMORY     8L
#define ERROR_BAD_FORMAT            11L
#define ERROR_INVALID_DATA          13L
#define ERROR_NO_MORE_FILES         18L
#define ERROR_SHARING_VIOLATION     32L
#define ERROR_BAD_NETPATH           53L
#define ERROR_INVALID_PARAMETER     87L
#define ERROR_BUFFER_OVERFLOW       111L
#define ERROR_CALL_NOT_IMPLEMENTED  120L
#define ERROR_INSUFFICIENT_BUFFER   122L
#define ERROR_INVALID_NAME          123L
#define ERROR_MOD_NOT_FOUND         126L
#define ERROR_PROC_NOT_FOUND        127L
#define ERROR_DIR_NOT_EMPTY         145L
#define ERROR_BAD_PATHNAME          161L
#define ERROR_ALREADY_EXISTS        183L
#define ERROR_FILENAME_EXCED_RANGE  206L
#define ERROR_MORE_DATA             234L
// Marks the normal end of an enumeration, as ERROR_NO_MORE_FILES does for a file search.
#define ERROR_NO_MORE_ITEMS         259L
#define ERROR_DIRECTORY             267L
#define ERROR_INVALID_FLAGS         1004L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
