// The gateway's configuration file (TOML): its keys fill a GatewayConfig, over what it
// holds already, and the command line is parsed over the result. Every key is checked
// as the command line's option of the same setting is, and a key the gateway does not
// know is an error: a setting misspelt in a file that runs for months must not pass
// unseen. packaging/gateway.toml shows every key.
#ifndef ZOR_GATEWAY_CONFIG_FILE_H
#define ZOR_GATEWAY_CONFIG_FILE_H

#include <string>
#include <vector>

#include "gateway/config.h"

namespace zorgateway {

// Reads the file at path into *config and sets config->configFile. False, with *error
// "PATH:LINE: reason" (a file that cannot be read: "PATH: reason"), when the file cannot
// be read, is no TOML, or holds a key the gateway does not know or a value its option
// would refuse; *config may then hold part of the file, and `zorlw gateway` exits with
// zorlw::kExitConfig (78, EX_CONFIG).
bool LoadConfigFile(const std::string& path, GatewayConfig* config, std::string* error);

// The same from text, for a file already read; path only names it in the errors.
bool LoadConfigText(const std::string& text, const std::string& path, GatewayConfig* config,
                    std::string* error);

// The FILE of `--config FILE` (or --config=FILE) among a command line's arguments, in
// their order; empty for none. The file is read first and the whole command line parsed
// over it, so that every option given overrides the file.
std::string ConfigFileArgument(const std::vector<std::string>& args);

}  // namespace zorgateway

#endif
