#include "platform/xpc/xpc_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::xpc {

using platform::UniqueFd;

namespace {

constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;

// A read brings the descriptor of one frame at most; a few may wait when a
// read ended inside such a frame and the next brought the next one.
constexpr std::size_t kMostWaiting = 4;

}  // namespace

UniqueFd sealedMemoryOf(std::string_view bytes) {
    UniqueFd memory(::memfd_create("corvane-shared-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory) return {};
    // Sized first, so that the writes below fill it rather than grow it.
    if (::ftruncate(memory.get(), static_cast<off_t>(bytes.size())) != 0) return {};
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t put = ::pwrite(memory.get(), bytes.data() + written, bytes.size() - written,
                                     static_cast<off_t>(written));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return {};
        written += static_cast<std::size_t>(put);
    }
    if (::fcntl(memory.get(), F_ADD_SEALS, kSeals | F_SEAL_SEAL) != 0) return {};
    return memory;
}

bool readSealedMemory(int memory, std::size_t size, Data& into) {
    if (size > kMaxMessageBytes) return false;
    struct stat info {};
    if (::fstat(memory, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::size_t>(info.st_size) != size)
        return false;
    // Only shared memory takes seals; with these it can't change while it
    // is read, or after, whoever else holds it.
    const int seals = ::fcntl(memory, F_GET_SEALS);
    if (seals < 0 || (seals & kSeals) != kSeals) return false;
    into.clear();
    into.resize(size);
    for (std::size_t got = 0; got < size;) {
        const ssize_t read = ::pread(memory, into.data() + got, size - got, static_cast<off_t>(got));
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) return false;
        got += static_cast<std::size_t>(read);
    }
    return true;
}

bool PassedDescriptors::take(const msghdr& message, std::size_t got) {
    const std::uint64_t from = received_;
    received_ += got;
    bool ours = (message.msg_flags & MSG_CTRUNC) == 0;
    std::size_t count = 0;
    for (const cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
         control = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(control))) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS) {
            ours = false;
            continue;
        }
        const std::size_t descriptors = (control->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t index = 0; index < descriptors; ++index) {
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(control) + index * sizeof(int), sizeof descriptor);
            UniqueFd passed(descriptor);  // closed here unless it waits for its frame
            if (++count == 1 && got > 0 && waiting_.size() < kMostWaiting)
                waiting_.push_back({std::move(passed), from, received_});
            else
                ours = false;
        }
    }
    if (!ours) waiting_.clear();
    return ours;
}

UniqueFd PassedDescriptors::claim(std::uint64_t start) {
    if (waiting_.empty()) return {};
    Passed& first = waiting_.front();
    if (start < first.from || start >= first.to) return {};
    UniqueFd claimed = std::move(first.descriptor);
    waiting_.erase(waiting_.begin());
    return claimed;
}

bool PassedDescriptors::stranded(std::uint64_t end) const { return !waiting_.empty() && waiting_.front().to <= end; }

void PassedDescriptors::clear() {
    waiting_.clear();
    received_ = 0;
}

ssize_t receiveSome(int fd, std::uint8_t* to, std::size_t size, PassedDescriptors& passed) {
    iovec part{to, size};
    // Room for one descriptor: a peer that passes more is cut short
    // (MSG_CTRUNC), and the system closes what didn't fit.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) return got;
    if (!passed.take(message, static_cast<std::size_t>(got))) {
        errno = EBADMSG;
        return -1;
    }
    return got;
}

}  // namespace corvane::xpc
