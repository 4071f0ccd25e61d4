// Fuzzes the line assembler through its real read path: the input goes
// through a pipe in chunks of random sizes into listen_child, whose pieces
// reach do_output's output file descriptor, a SOCK_SEQPACKET socket that
// keeps the boundary of each write. Checks that the pieces add up to the
// input and are cut where a line ends or the buffer is full, and nowhere
// else.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <semaphore>
#include <string>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "orvand.h"

namespace {

constexpr size_t MAX_PIECE = LBUF_SIZE - 1;

struct piece_reader {
    int fd = -1;
    std::mutex lock;
    std::vector<std::string> pieces;
    std::binary_semaphore input_done{0};
};

piece_reader reader;
int relay_sock = -1;

// Collects every record from the socket. A record of 0 bytes, which
// do_output never writes, marks the end of one input.
void read_pieces()
{
    static char buf[2 * LBUF_SIZE];
    for (;;) {
        ssize_t n = recv(reader.fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("recv");
            abort();
        }
        if (n == 0) {
            reader.input_done.release();
            continue;
        }
        std::lock_guard<std::mutex> guard(reader.lock);
        reader.pieces.emplace_back(buf, static_cast<size_t>(n));
    }
}

void set_up()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
        perror("socketpair");
        abort();
    }
    relay_sock = pair[0];
    reader.fd = pair[1];
    // The output file of every input, as the relay sees it.
    struct run_state adopted;
    output_file_adopt(relay_sock, &adopted);
    std::thread(read_pieces).detach();
}

// What the assembler must produce, whatever the chunk sizes: each line on
// its own, a line longer than the buffer in pieces of MAX_PIECE bytes, the
// rest at the end of the input.
std::vector<std::string> expected_pieces(const uint8_t *data, size_t size)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (size_t i = 0; i < size; i++) {
        piece.push_back(static_cast<char>(data[i]));
        if (data[i] == '\n' || piece.size() == MAX_PIECE) {
            pieces.push_back(piece);
            piece.clear();
        }
    }
    if (!piece.empty())
        pieces.push_back(piece);
    return pieces;
}

size_t bytes_in_pipe(int fd)
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) < 0) {
        perror("ioctl");
        abort();
    }
    return static_cast<size_t>(n);
}

void write_all(int fd, const uint8_t *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            perror("write");
            abort();
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

[[noreturn]] void fail(const char *what, size_t index)
{
    fprintf(stderr, "relay_fuzz: %s (piece %zu)\n", what, index);
    abort();
}

} // namespace

// The first two bytes seed the chunk sizes, the rest is the child's output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (relay_sock < 0)
        set_up();
    if (size < 2)
        return 0;
    uint32_t seed = (static_cast<uint32_t>(data[0]) << 8 | data[1]) + 1;
    data += 2;
    size -= 2;

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) {
        perror("pipe");
        abort();
    }
    struct run_state state;
    state.no_close = 0;
    state.pipe_read_fd = ends[0];

    // Each chunk fits the pipe, and the pipe is empty before the next one.
    size_t offset = 0;
    while (offset < size) {
        seed = seed * 1103515245u + 12345u;
        size_t chunk = 1 + (seed >> 16) % (2 * LBUF_SIZE);
        if (chunk > size - offset)
            chunk = size - offset;
        write_all(ends[1], data + offset, chunk);
        offset += chunk;
        while (bytes_in_pipe(ends[0]) > 0)
            if (!listen_child(ends[0], &state))
                fail("listen_child ended before end of file", 0);
    }
    close(ends[1]);
    if (listen_child(ends[0], &state))
        fail("listen_child did not see end of file", 0);
    close(ends[0]);

    if (send(relay_sock, "", 0, 0) < 0) {
        perror("send");
        abort();
    }
    reader.input_done.acquire();
    std::vector<std::string> pieces;
    {
        std::lock_guard<std::mutex> guard(reader.lock);
        pieces.swap(reader.pieces);
    }

    std::string joined;
    for (size_t i = 0; i < pieces.size(); i++) {
        const std::string &piece = pieces[i];
        if (piece.empty())
            fail("empty piece", i);
        if (piece.size() > MAX_PIECE)
            fail("piece longer than 4095 bytes", i);
        if (piece.back() != '\n' && piece.size() != MAX_PIECE &&
            i + 1 != pieces.size())
            fail("piece cut before its newline", i);
        if (piece.find('\n') != piece.size() - 1 &&
            piece.find('\n') != std::string::npos)
            fail("piece holds more than one line", i);
        joined += piece;
    }
    if (joined != std::string(reinterpret_cast<const char *>(data), size))
        fail("pieces do not add up to the input", pieces.size());
    if (pieces != expected_pieces(data, size))
        fail("pieces cut elsewhere than at newlines and full buffers", 0);
    return 0;
}
