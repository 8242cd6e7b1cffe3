/*
 * brelk.h - public interface of libbrelk, one-to-many file distribution over
 * UDP/IPv4 multicast with receiver-driven repair.
 *
 * A sending host: InitServer, SetTargetPath, SetSubDirTrans, SetSelectFiles,
 * StartSend, then wait for WM_TRANS_END on its window, GetErrInfo,
 * DeInitServer. A receiving host: InitClient, StartReceive, wait for
 * WM_TRANS_END, DeInitClient.
 *
 * Every export returns a 32-bit signed result and never throws. Addresses are
 * IPv4 in network byte order; ports are in host byte order.
 *
 * Linux hosts have no window system here: a "window" is a message queue made
 * by BrelkCreateWindow and read with BrelkGetMessage (or polled through
 * BrelkWindowFd). Names on the interface and the wire are DOS-style paths
 * ("Z:\\data\\report.doc"); drive letters map to native directories through
 * BrelkMapDrive (by default only Z: is mapped, to "/").
 *
 * On Windows (Brelk.dll) hWnd is the host's own window and every
 * notification is posted to it; paths are the system's own, so the message
 * queues and the drive map below exist on Linux only.
 *
 * Confining a receiver. By default a sender may name any folder: Z: is "/",
 * and special-folder targets (id 0, the desktop, and the like) are the real
 * folders of the logged-on user. A host that keeps received files in one
 * folder of its choice must, before InitClient:
 *   - map each drive letter it allows to a folder it allows with
 *     BrelkMapDrive, and map Z: there too or unmap it (BrelkMapDrive('Z',
 *     NULL)): a task aimed at an unmapped drive is refused with
 *     ERR_TARGET_NOT_FIXED;
 *   - call BrelkSetSpecialFolderRoot with a folder under a mapped drive, so
 *     special-folder targets resolve there instead of to users' folders.
 * Hosts that map drives themselves and want the real folders change nothing.
 */
#ifndef BRELK_H_
#define BRELK_H_

#include <stdint.h>

#if defined(_WIN32)
/* Brelk.dll names its exports in a .def file. */
#define BRELK_API
#elif defined(BRELK_BUILDING_LIBRARY)
#define BRELK_API __attribute__((visibility("default")))
#else
#define BRELK_API
#endif

#ifdef __cplusplus
class CStringArray;
extern "C" {
#else
typedef struct CStringArray CStringArray;
#endif

#if defined(_WIN32)
/* The host's window, declared as <windows.h> declares it. */
struct HWND__;
typedef struct HWND__ *HWND;
#else
typedef void *HWND;
#endif

/* Window messages posted to the host. */
#define WM_TRANS_BEGIN 1039 /* sender: wParam clients, lParam blocks; receiver: wParam files, lParam blocks */
#define WM_TRANS_END 1040   /* wParam code; receiver: lParam 1 = every block on disk */
#define WM_TRANS_FILE 1042  /* lParam: address of the current file's name; the sender's stays
                                valid while its selection does, the receiver's until
                                DeInitClient */

/* Codes carried in WM_TRANS_END. */
#ifndef ERROR_SHARING_VIOLATION /* also in <winerror.h> */
#define ERROR_SHARING_VIOLATION 32
#endif
#ifndef ERROR_DISK_FULL /* also in <winerror.h> */
#define ERROR_DISK_FULL 112
#endif
#define ERR_TARGET_FILE_OPEN 1001
#define ERR_TARGET_NOT_FIXED 1002
#define ERR_SEND_FAILED 1003
#define ERR_SERVER_LOST 1004
#define ERR_SERVER_EXISTS 1006
#define ERR_PATH_TOO_LONG 1007
#define ERR_TASK_REPLACED 1008  /* receiver: another sender's task, or a new task, arrived while a task ran */
#define ERR_TASK_MALFORMED 1009 /* receiver: the task's packets contradict its announcement (sizes, names) */
#ifndef ERROR_TIMEOUT /* also in <winerror.h> */
#define ERROR_TIMEOUT 1460
#endif

/* Codes held per receiver in the sender's client table (GetErrInfo). */
#define ERR_TOO_MANY_LOST 1
/* ERROR_DISK_FULL (112) and ERROR_TIMEOUT (1460) as above; ERR_SEND_FAILED
 * (1003): a datagram to this receiver alone could not be sent (its address
 * is unreachable, or not one host's), so it was left out of the repair. */
#define ERR_REPAIR_BEYOND_LOSS 1010 /* as master it asked for more than it reported lost: its turn was ended */

#define MAX_CLIENTS 200

/* Channels. InitServer and InitClient take 0 for these defaults; the sender
 * receives replies on the data port + BRELK_REPLY_PORT_OFFSET, so a data
 * port may be at most 65535 - BRELK_REPLY_PORT_OFFSET. */
#define BRELK_DEFAULT_GROUP "235.9.2.9"
#define BRELK_DEFAULT_PORT 27001
#define BRELK_REPLY_PORT_OFFSET 2

/* Names. A selected name (SetSelectFiles) is a DOS path of 3 to
 * BRELK_MAX_PATH characters that begins with a drive ("X:") and holds none of
 * BRELK_ILLEGAL_NAME_CHARS after its first three characters; a receiver
 * writes no path longer than BRELK_MAX_PATH. Names travel in a field of
 * BRELK_NAME_FIELD_SIZE bytes, terminator included, so SetTargetPath takes
 * at most BRELK_NAME_FIELD_SIZE - 1 characters. */
#define BRELK_MAX_PATH 260
/* Files travel in blocks of this many bytes (the last block of a file holds
 * the rest, possibly nothing): one WM_TRANS_FILE per block. */
#define BRELK_BLOCK_SIZE 1096
#define BRELK_NAME_FIELD_SIZE 520
#define BRELK_ILLEGAL_NAME_CHARS "/*?><\"|:"

/* Why SetSelectFiles left a file or folder out (BrelkGetLeftOut). */
#define BRELK_LEFT_OUT_NAME 1           /* a character receivers cannot take: \ or one of BRELK_ILLEGAL_NAME_CHARS */
#define BRELK_LEFT_OUT_LINK_TO_FOLDER 2 /* a link to a folder is never followed */
#define BRELK_LEFT_OUT_NOT_A_FILE 3     /* a FIFO, socket, device or link to nothing */
#define BRELK_LEFT_OUT_NAME_TOO_LONG 4  /* longer than a name field holds */
#define BRELK_LEFT_OUT_TOO_LARGE 5      /* past the 32-bit block numbering of a task */
#define BRELK_LEFT_OUT_MISSING 6        /* a selected name that is not there */

/* SetSelectFiles results. */
#define SELECT_OK 1
#define SELECT_NAME_TOO_LONG 2
#define SELECT_NAME_TOO_SHORT 3
#define SELECT_NO_DRIVE 4
#define SELECT_ILLEGAL_CHAR 5
#define SELECT_NO_MEMORY 6
#define SELECT_FILES_LEFT_OUT 7

#pragma pack(push, 1)
typedef struct {
  uint32_t dwClientAddr; /* IPv4, network byte order */
  int32_t nCode;
} ERR_ENTRY;

typedef struct {
  int32_t nCount;
  ERR_ENTRY Entries[MAX_CLIENTS];
} ERR_INFO; /* 1604 bytes */
#pragma pack(pop)

/* ---- Sending side ---- */

/* Opens the sockets, makes sure no other sender uses the group and port,
 * collects the listening receivers (about 0.8 s). 1 ready, 0 failed.
 * dwGroupAddr 0 = 235.9.2.9, nPort 0 = 27001, dwLocalAddr 0 = any interface. */
BRELK_API int32_t InitServer(HWND hWnd, uint32_t dwGroupAddr, int32_t nPort, uint32_t dwLocalAddr);
/* Target folder for the receivers: nFolder -1 and a path, or a special-folder
 * id (0 = the logged-on user's desktop). Returns 1; returns 0 and keeps the
 * previous target when the path does not fit the 520-byte wire field. */
BRELK_API int32_t SetTargetPath(int32_t nFolder, const char *pszPath);
BRELK_API int32_t SetSubDirTrans(int32_t bSubDir);
BRELK_API int32_t SetSelectFiles(CStringArray *pFiles);
BRELK_API int32_t GetIsHasInvalidChar(void);
BRELK_API int32_t StartSend(void);
BRELK_API int32_t StopSend(void);
BRELK_API int32_t GetErrInfo(ERR_INFO *pInfo);
BRELK_API int32_t DeInitServer(void);

/* ---- Receiving side ---- */

BRELK_API int32_t InitClient(HWND hWnd, uint32_t dwGroupAddr, int32_t nPort, uint32_t dwLocalAddr);
BRELK_API int32_t StartReceive(void);
BRELK_API int32_t StopReceive(void);
BRELK_API int32_t DeInitClient(void);

/* ---- Host platform ---- */

#if !defined(_WIN32)
typedef struct {
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
} BRELK_MSG;

/* A message queue standing in for a window. NULL when it cannot be made
 * (BrelkGetLastError then says why). */
BRELK_API HWND BrelkCreateWindow(void);
/* Releases the queue; later posts to it are dropped. */
BRELK_API void BrelkDestroyWindow(HWND hWnd);
/* 1 with the oldest message in *out, 0 when none came within timeoutMs
 * (-1 waits forever), -1 for an unknown handle. */
BRELK_API int32_t BrelkGetMessage(HWND hWnd, BRELK_MSG *out, int32_t timeoutMs);
/* A descriptor that polls readable while a message waits; -1 if unknown. */
BRELK_API int BrelkWindowFd(HWND hWnd);
#endif /* !_WIN32 */

BRELK_API CStringArray *BrelkNewStringArray(void);
/* Appends a copy of text; returns the new count (0 on a null argument). */
BRELK_API int32_t BrelkStringArrayAdd(CStringArray *array, const char *text);
BRELK_API void BrelkFreeStringArray(CStringArray *array);

/* Every diagnostic text goes to sink as one call; NULL sends it nowhere. */
BRELK_API void BrelkSetDebugOutput(void (*sink)(const char *text, void *ctx), void *ctx);

#if !defined(_WIN32)
/* Maps drive letter (either case) to a native directory; NULL unmaps.
 * Returns 1, or 0 for a character that is not a letter. */
BRELK_API int32_t BrelkMapDrive(char letter, const char *directory);
#endif

/* What SetSelectFiles answers for a selection holding this one name, by the
 * rules of the name alone: SELECT_OK, SELECT_NAME_TOO_LONG,
 * SELECT_NAME_TOO_SHORT, SELECT_NO_DRIVE or SELECT_ILLEGAL_CHAR (also for a
 * NULL name). Nothing is looked up on disk. */
BRELK_API int32_t BrelkCheckSelectName(const char *dosName);

#if !defined(_WIN32) /* drive letters are native on Windows */
/* The DOS name ("X:\\dir\\name") of an absolute native path, by the drives
 * mapped now: the drive whose directory is the longest prefix of the path at
 * a component boundary names it (Z: mapped to "/" covers every path).
 * Writes at most size - 1 bytes and a terminating zero into dosPath (nothing
 * when dosPath is NULL or size is 0) and returns the length of the whole
 * name; 0 when the path is not absolute, no mapped drive covers it, or a
 * name in it holds a backslash (which a DOS name reads as a separator, so it
 * would name another file). */
BRELK_API int32_t BrelkNativeToDos(const char *nativePath, char *dosPath, int32_t size);
#endif

/* Why the last failure that the library met on this thread happened, as far
 * as the system said: what was being done and the system's reason, e.g.
 * "bind to 0.0.0.0:27003: Address already in use (errno 98)". Meant for
 * right after InitServer or InitClient returned 0 (each starts with no
 * record) or BrelkCreateWindow returned NULL; failures on the library's own threads go to the debug output.
 * Writes at most size - 1 bytes and a terminating zero into text (nothing
 * when text is NULL or size is 0) and returns the length of the whole text:
 * 0 when nothing is recorded. */
BRELK_API int32_t BrelkGetLastError(char *text, int32_t size);

/* ---- Extensions (not part of the original interface) ---- */

/* Records in the sender's client table: the receivers that answered the last
 * InitServer. Lets a host wait until enough receivers are listening before
 * StartSend, since receivers are collected only while InitServer runs. */
BRELK_API int32_t BrelkGetClientCount(void);

/* Paces the sender's data pass to bytesPerSecond (a token bucket on a
 * monotonic clock) instead of the original pauses; 0 restores those. The
 * packets and their order stay the same, so every receiver works with it;
 * packets that are due together leave in batches of up to 16. Takes effect
 * at the next StartSend; returns 1. */
BRELK_API int32_t BrelkSetSendRate(uint64_t bytesPerSecond);

/* The number of receivers the sender waits for. InitServer then ends its
 * collection as soon as that many receivers have answered instead of after
 * its fixed 0.8 s, and never later than that; receivers that answer after
 * the collection still join the table, as they always do. 0 (the default)
 * keeps the collection timed alone. Takes effect at the next InitServer;
 * returns 1, or 0 (nothing changed) for a count outside 0..MAX_CLIENTS. */
BRELK_API int32_t BrelkSetExpectedClients(int32_t count);
/* The sender's wire. By default a task goes out in Brelk's compact data
 * packets (a block per 1500-byte frame, names announced apart) when every
 * receiver collected advertised them, and in the original packets when any
 * did not. classic != 0 forces the original packets for every task; 0
 * restores the default. Takes effect at the next StartSend; returns 1. */
BRELK_API int32_t BrelkSetClassicWire(int32_t classic);

/* Repair window of the receiver: while it is master, it keeps this many
 * requests for lost blocks in flight (1 to 64; values outside are clamped)
 * instead of one, which shortens the repair on lossy links. Each request is
 * an ordinary acknowledgement, so every sender works with it. 1 (the
 * default) is the original one-request-per-round-trip repair. Takes effect
 * at once; returns the window now in force. */
BRELK_API int32_t BrelkSetRepairWindow(uint32_t blocks);

/* On a receiver, the task that began last: its sender's address (network
 * byte order) and the folder it lands in, as a DOS path after this
 * receiver resolved special folders (cut to size - 1 characters and
 * terminated). Either pointer may be NULL. Returns 1, or 0 before a task. */
BRELK_API int32_t BrelkGetTaskSource(uint32_t *senderAddr, char *target, int32_t size);

/* The receivers in the sender's table: fills addresses (network byte order,
 * in the order they answered) with up to capacity of them and returns how
 * many there are in all. */
BRELK_API int32_t BrelkGetClients(uint32_t *addresses, int32_t capacity);

/* What the last SetSelectFiles selected: the files to send, the empty
 * folders to create and the blocks of the data pass (each may be NULL).
 * A selection of no file and no folder sends nothing; a host should refuse
 * it rather than report the task done. Returns 1. */
BRELK_API int32_t BrelkGetSelectionSize(uint32_t *files, uint32_t *emptyFolders, uint32_t *blocks);

/* What the last SetSelectFiles left out: BrelkGetLeftOutCount() is how many
 * files and folders in all; BrelkGetLeftOut(i, name, size) gives entry i of
 * the first 1,000 of them (its DOS name, cut to size - 1 characters and
 * terminated) and returns why (BRELK_LEFT_OUT_...), or 0 past the list. */
BRELK_API int32_t BrelkGetLeftOutCount(void);
BRELK_API int32_t BrelkGetLeftOut(int32_t index, char *name, int32_t size);

/* Which file systems a receiver takes a task into. By default only a fixed
 * local disk (a task aimed elsewhere ends ERR_TARGET_NOT_FIXED at its
 * start); allow != 0 also takes RAM disks (tmpfs), network and FUSE file
 * systems and removable disks, which diskless and network-home machines
 * need. Read-only media and unmapped drives stay refused, and the free-space
 * check is made on every file system. Takes effect at the next task;
 * returns 1. */
BRELK_API int32_t BrelkSetAnyFileSystem(int32_t allow);

/* Removes what tasks that can no longer finish left below dosFolder (a DOS
 * path, as a task's target is named): the hidden temporary files of
 * receivers that were killed or lost power mid-task. Only files named as a
 * receiver's temporary files whose owning process has ended are removed;
 * those of running receivers stay, links are not followed, and at most
 * 200,000 folders are visited. A receiver also sweeps each folder a task
 * writes into. Returns the number of files removed, or -1 when the folder
 * cannot be opened. */
BRELK_API int32_t BrelkRemoveStaleFiles(const char *dosFolder);

#if !defined(_WIN32) /* drive letters are native on Windows */
/* Where a receiver's special-folder targets resolve. With a directory (an
 * absolute native path), each known id resolves to a folder below it, made
 * when missing: 0 and 16 (desktop) to "<directory>/Desktop", 5 (documents)
 * to "<directory>/Documents", 25 and 46 (common desktop and documents) to
 * "<directory>/All Users/Desktop" and ".../Documents"; the path is used as
 * it is, with no swapping of profile names. The directory must lie under a
 * mapped drive (see "Confining a receiver" above), else those targets have
 * no path. NULL restores the default: the real folders of the logged-on
 * user. Takes effect at the next task; returns 1, or 0 (nothing changed) for
 * a directory that is not an absolute path. */
BRELK_API int32_t BrelkSetSpecialFolderRoot(const char *directory);
#endif

#ifdef __cplusplus
} /* extern "C" */

#include <string>
#include <vector>

/* The string array that SetSelectFiles takes; C++ hosts may use it directly. */
class BRELK_API CStringArray {
 public:
  int32_t Add(const char *text) {
    items_.emplace_back(text ? text : "");
    return static_cast<int32_t>(items_.size());
  }
  int32_t GetSize() const { return static_cast<int32_t>(items_.size()); }
  const std::string &GetAt(int32_t i) const { return items_[static_cast<size_t>(i)]; }
  void RemoveAll() { items_.clear(); }

 private:
  std::vector<std::string> items_;
};
#endif

#endif /* BRELK_H_ */
