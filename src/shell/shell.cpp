/*
 * Builds two rejection texts by plain appending: key `id` of command `open` gives "invalid args
 * `id` for command `open`: " and then the detail.
 */
#include "shell/shell.hpp"

namespace lindevar::shell {

std::string command_not_found_text(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not found";
  return text;
}

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view detail) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += detail;
  return text;
}

}  // namespace lindevar::shell
