#pragma once

// Multipart form bodies, built by hand: text fields, then one file part whose bytes are
// read piece by piece while the request is sent, so that no file is ever held whole.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The text fields of a form, in the order they are sent.
using MultipartFields = std::vector<std::pair<std::string, std::string>>;

// Everything before the file's bytes: each field, then the file part's header.
std::string fun_MultipartHead(const std::string& s_Boundary, const MultipartFields& a_Fields,
                              const std::string& s_FileName, const std::string& s_ContentType);
// Everything after the file's bytes.
std::string fun_MultipartTail(const std::string& s_Boundary);
// The name of the multipart file part: `"`, CR and LF percent-encoded so that
// they cannot end the part header early; everything else as it is.
std::string fun_MultipartFileName(const QString& s_Name);

// Serves head, then the payload, then tail, piece by piece.
class MultipartSource {
public:
    using PayloadReader = std::function<std::optional<std::size_t>(char*, std::size_t, std::string&)>;

    MultipartSource(std::string a_Head, std::uint64_t i_PayloadSize, PayloadReader u_Payload,
                    std::string a_Tail)
        : a_Head(std::move(a_Head)),
          a_Tail(std::move(a_Tail)),
          i_PayloadSize(i_PayloadSize),
          u_Payload(std::move(u_Payload)) {}

    std::uint64_t met_Size() const { return a_Head.size() + i_PayloadSize + a_Tail.size(); }

    // Fills the buffer up to its size; 0 once everything is served, none with s_Error on a failure.
    std::optional<std::size_t> met_Read(char* p_Buffer, std::size_t i_Size, std::string& s_Error);

private:
    std::string a_Head;
    std::string a_Tail;
    std::uint64_t i_PayloadSize;
    PayloadReader u_Payload;
    std::size_t i_HeadPos = 0;
    std::uint64_t i_PayloadPos = 0;
    std::size_t i_TailPos = 0;
};
