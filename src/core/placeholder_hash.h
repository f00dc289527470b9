#pragma once

// The hash a record carries while its file waits to be hashed and uploaded.
inline constexpr const char* C_s_PlaceholderHash =
    "0000000000000000000000000000000000000000000000000000000000000000";
