#pragma once

// Port numbers and port lists shared by the relay target checks and the exposed-port policy.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent::netpolicy {

// The fixed tenant service ports, in this order. They are the only container ports (and fixed
// host ports) a job may publish, and relay targets on these ports are always allowed.
inline constexpr std::array<int, 8> kAllowedExposePorts = {8000, 6006, 7681,  7860,
                                                           8888, 8889, 11434, 5000};

// The web terminal's container port (ttyd). Never published; reached through the exec relay.
inline constexpr int kTerminalPort = 7681;

// One well-known infrastructure port that is never published, with its service name.
struct BlockedPort {
  int port;
  std::string_view name;
};

// Mail, name service, file sharing, remote administration, databases and the host's own web
// ports. No port is both blocked and allowed.
inline constexpr std::array<BlockedPort, 32> kBlockedPorts = {{
    {21, "ftp"},         {22, "ssh"},         {25, "smtp"},        {53, "dns"},
    {69, "tftp"},        {80, "http"},        {110, "pop3"},       {135, "msrpc"},
    {137, "netbios"},    {138, "netbios"},    {139, "netbios"},    {143, "imap"},
    {161, "snmp"},       {389, "ldap"},       {443, "https"},      {445, "smb"},
    {465, "smtps"},      {587, "submission"}, {993, "imaps"},      {995, "pop3s"},
    {1433, "mssql"},     {1521, "oracle"},    {3306, "mysql"},     {3389, "rdp"},
    {5432, "postgres"},  {5900, "vnc"},       {6379, "redis"},     {8080, "http-alt"},
    {8443, "https-alt"}, {8880, "http-alt"},  {11211, "memcache"}, {27017, "mongodb"},
}};

// True when `port` is one of kAllowedExposePorts. Constant data: no lock, any thread.
[[nodiscard]] bool isAllowedExposePort(std::int64_t port);

// The service name of a blocked port, or nullopt when the port is not blocked.
[[nodiscard]] std::optional<std::string_view> blockedPortName(std::int64_t port);

// Parses a decimal integer the strict way: an optional "+" or "-", then one or more ASCII
// digits and nothing else (no white space, no "0x", no "_"). nullopt when the text does not
// have that form or the value does not fit in 64 bits.
[[nodiscard]] std::optional<std::int64_t> parseDecimal(std::string_view text);

// Trims ASCII white space, then parseDecimal; nullopt unless the value is in 1-65535.
[[nodiscard]] std::optional<std::uint16_t> parsePortNumber(std::string_view text);

}  // namespace agent::netpolicy
