// Stands in for the bus daemon in the daemon-start test: writes the
// arguments it was started with, one per line (UTF-8), to the file named by
// Q3_STAND_IN_RECORD, first under a temporary name and then renamed, so that
// a reader sees all of them or none. Listens on nothing.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  char record[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("Q3_STAND_IN_RECORD", record, sizeof record);
  if (n == 0 || n >= sizeof record) return 2;
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return 3;
  std::string text;
  for (int i = 0; i < count; ++i) {
    char line[4096];
    int size =
        WideCharToMultiByte(CP_UTF8, 0, arguments[i], -1, line, sizeof line, nullptr, nullptr);
    if (size <= 0) return 4;
    text += line;
    text += '\n';
  }
  LocalFree(arguments);
  std::string temporary = std::string(record) + ".part";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return 5;
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) return 6;
  return MoveFileExA(temporary.c_str(), record, MOVEFILE_REPLACE_EXISTING) ? 0 : 7;
}
