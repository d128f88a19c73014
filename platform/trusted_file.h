// Files read with a trust check (the MQTT password file; PIN and inbox files
// are to use it as well): such a file is judged by what was opened, never by
// a path looked at before. It is opened with O_NOFOLLOW, so a symbolic link
// is refused whatever it points at, and without blocking, so a FIFO or a
// device named by mistake cannot hold the reader up; then fstat on that
// descriptor decides (a regular file, owned by the given user, with no
// permission bit for group or others), and that descriptor is the one read.
// A file checked and then swapped for another before the read is therefore
// never read: the check and the read concern the same open file.
#ifndef VELMORA_TRUSTED_FILE_H
#define VELMORA_TRUSTED_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace velmora {
namespace trusted_file {

// Opens strPath for reading (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
// O_CLOEXEC) and keeps the descriptor only for a regular file owned by
// uidOwner that group and others can neither read, write nor run. The
// descriptor, or -1 with the reason in strWhy, "PATH: reason": the system's
// error text (a missing file, no permission), "is a symbolic link (not
// followed: name the file itself)", "not a regular file", "readable or
// writable by group or others (chmod 600 it)", "owned by uid N, not by uid
// M, the user that reads it". Reads nothing.
int iOpenTrusted(const std::string& strPath, uid_t uidOwner, std::string& strWhy);

// The reason strPath would be refused, empty when iOpenTrusted would take it
// (the file is opened and closed again, nothing is read).
std::string strTrustProblem(const std::string& strPath, uid_t uidOwner);

// The whole text of a trusted file of at most uMaxBytes. False with the
// reason in strWhy (iOpenTrusted's, a read error, or "larger than N bytes");
// the text read is then wiped, and strWhy never holds any of it.
bool bReadTrusted(const std::string& strPath, uid_t uidOwner, size_t uMaxBytes, std::string& strText,
                  std::string& strWhy);

}  // namespace trusted_file
}  // namespace velmora

#endif
