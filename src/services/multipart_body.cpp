/*
 * Builds the text around an upload's file bytes and serves head, file and tail as one stream. The
 * three lengths are known beforehand, so the total size can be told before the first byte is read,
 * and the payload then has to deliver exactly what was announced.
 */
#include "services/multipart_body.h"

#include <algorithm>
#include <cstring>

std::string fun_MultipartHead(const std::string& s_Boundary, const MultipartFields& a_Fields,
                              const std::string& s_FileName, const std::string& s_ContentType) {
    std::string s_Head;
    for (const auto& [s_Key, s_Value] : a_Fields) {
        s_Head += "--" + s_Boundary + "\r\n";
        s_Head += "Content-Disposition: form-data; name=\"" + s_Key + "\"\r\n\r\n";
        s_Head += s_Value + "\r\n";
    }
    s_Head += "--" + s_Boundary + "\r\n";
    // The name goes between the quotes as given, so it must have passed through
    // fun_MultipartFileName first.
    s_Head += "Content-Disposition: form-data; name=\"file\"; filename=\"" + s_FileName + "\"\r\n";
    s_Head += "Content-Type: " + s_ContentType + "\r\n\r\n";
    return s_Head;
}

std::string fun_MultipartTail(const std::string& s_Boundary) {
    // The leading line break belongs to the boundary, not to the file, so the file's bytes arrive
    // unchanged.
    return "\r\n--" + s_Boundary + "--";
}

std::string fun_MultipartFileName(const QString& s_Name) {
    std::string s_Out;
    // Works on UTF-8 bytes; those of a multi-byte character never equal these three ASCII
    // characters. A percent sign stays as it is.
    for (const char c : s_Name.toStdString()) {
        if (c == '"')
            s_Out += "%22";
        else if (c == '\r')
            s_Out += "%0D";
        else if (c == '\n')
            s_Out += "%0A";
        else
            s_Out.push_back(c);
    }
    return s_Out;
}

std::optional<std::size_t> MultipartSource::met_Read(char* p_Buffer, std::size_t i_Size,
                                                     std::string& s_Error) {
    std::size_t i_Done = 0;
    // One call may cross parts: head 10, payload 5, tail 4 and a buffer of 8 give 8, 8, 3 and then
    // 0.
    while (i_Done < i_Size) {
        if (i_HeadPos < a_Head.size()) {
            const std::size_t n = std::min(i_Size - i_Done, a_Head.size() - i_HeadPos);
            std::memcpy(p_Buffer + i_Done, a_Head.data() + i_HeadPos, n);
            i_HeadPos += n;
            i_Done += n;
        } else if (i_PayloadPos < i_PayloadSize) {
            // The minimum is taken in 64 bits, since a large file's remainder may not fit a 32-bit
            // size_t; the result never exceeds the buffer.
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(i_Size - i_Done, i_PayloadSize - i_PayloadPos));
            const auto i_Read = u_Payload(p_Buffer + i_Done, n, s_Error);
            if (!i_Read) return std::nullopt;
            if (*i_Read == 0) {
                // Fewer bytes than announced: the file shrank while it was sent.
                s_Error = "the file became shorter while it was being sent";
                return std::nullopt;
            }
            // The reader may return less than asked; the loop then asks for the rest.
            i_PayloadPos += *i_Read;
            i_Done += *i_Read;
        } else if (i_TailPos < a_Tail.size()) {
            const std::size_t n = std::min(i_Size - i_Done, a_Tail.size() - i_TailPos);
            std::memcpy(p_Buffer + i_Done, a_Tail.data() + i_TailPos, n);
            i_TailPos += n;
            i_Done += n;
        } else {
            break;
        }
    }
    return i_Done;
}
