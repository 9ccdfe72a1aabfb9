// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// DebugLib for the models (ModelDebugLib.cpp, linked into each): every
// level on, as on a DEBUG firmware with the widest mask, and each line
// handed to the model in use, which keeps it for the tests. The formatting
// turns a DEBUG () format and its arguments into the line a DEBUG firmware
// would print, as PrintLib reads them (%a ASCII, %s CHAR16, %c, %d/%i/%u/%x/%X with l/L for 64 bits and
// hex digits in upper case, %p,
// %r an EFI_STATUS by name, %g a GUID, flags '-', '0', width and precision,
// '*' from the arguments), so tests can judge the diagnostics a driver
// gives a platform engineer.

#ifndef ZQ_MODEL_DEBUG_LIB_H_
#define ZQ_MODEL_DEBUG_LIB_H_

#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
  #include <Uefi.h>
}

namespace zqmodel {

// Defined by each model: keep one printed line, and a failed ASSERT.
void RecordDebug (UINTN Level, const char *Format, const std::string &Text);
void RecordAssert (const std::string &What);

// PrintLib's names of the statuses drivers return.
inline std::string
StatusName (
  UINT64  Status
  )
{
  static const char *const  Errors[] = {
    "Success",                 "Load Error",        "Invalid Parameter", "Unsupported",       "Bad Buffer Size",
    "Buffer Too Small",        "Not Ready",         "Device Error",      "Write Protected",   "Out of Resources",
    "Volume Corrupt",          "Volume Full",       "No Media",          "Media changed",     "Not Found",
    "Access Denied",           "No Response",       "No mapping",        "Time out",          "Not started",
    "Already started",         "Aborted",           "ICMP Error",        "TFTP Error",        "Protocol Error",
    "Incompatible Version",    "Security Violation", "CRC Error",        "End of Media",      "Reserved (29)",
    "Reserved (30)",           "End of File",       "Invalid Language",  "Compromised Data",  "IP Address Conflict",
    "HTTP Error"
  };
  static const char *const  Warnings[] = {
    "Success", "Warning Unknown Glyph", "Warning Delete Failure", "Warning Write Failure", "Warning Buffer Too Small",
    "Warning Stale Data", "Warning File System", "Warning Reset Required"
  };
  const UINT64  Index = Status & ~MAX_BIT;
  char          Text[40];

  if (((Status & MAX_BIT) != 0) && (Index < sizeof (Errors) / sizeof (Errors[0]))) {
    return Errors[Index];
  }

  if (((Status & MAX_BIT) == 0) && (Index < sizeof (Warnings) / sizeof (Warnings[0]))) {
    return Warnings[Index];
  }

  snprintf (Text, sizeof (Text), "%016llX", static_cast<unsigned long long>(Status));
  return Text;
}

inline std::string
FormatDebugLine (
  const char  *Format,
  VA_LIST     Args
  )
{
  std::string  Out;

  for (const char *Cursor = Format; *Cursor != '\0'; Cursor++) {
    if (*Cursor != '%') {
      Out += *Cursor;
      continue;
    }

    bool  Left = false, Zero = false, Long = false;
    int   Width = 0, Precision = -1;
    for (Cursor++; ; Cursor++) {
      if (*Cursor == '-') {
        Left = true;
      } else if (*Cursor == '0' && Width == 0) {
        Zero = true;
      } else if ((*Cursor == '+') || (*Cursor == ' ') || (*Cursor == ',')) {
      } else if (*Cursor == '*') {
        Width = static_cast<int>(VA_ARG (Args, UINTN));
      } else if ((*Cursor >= '0') && (*Cursor <= '9')) {
        Width = Width * 10 + (*Cursor - '0');
      } else if (*Cursor == '.') {
        Precision = 0;
        if (Cursor[1] == '*') {
          Precision = static_cast<int>(VA_ARG (Args, UINTN));
          Cursor++;
        } else {
          while ((Cursor[1] >= '0') && (Cursor[1] <= '9')) {
            Precision = Precision * 10 + (*++Cursor - '0');
          }
        }
      } else if ((*Cursor == 'l') || (*Cursor == 'L')) {
        Long = true;
      } else {
        break;
      }
    }

    std::string  Field;
    char         Number[40];
    switch (*Cursor) {
      case 'a': {
        const char  *Text = VA_ARG (Args, const char *);
        Field = (Text == nullptr) ? "<null string>" : std::string (Text, (Precision >= 0) ? strnlen (Text, Precision) : strlen (Text));
        break;
      }
      case 's':
      case 'S': {
        const CHAR16  *Text = VA_ARG (Args, const CHAR16 *);
        if (Text == nullptr) {
          Field = "<null string>";
        } else {
          for (int Index = 0; Text[Index] != 0 && (Precision < 0 || Index < Precision); Index++) {
            Field += (Text[Index] < 0x80) ? static_cast<char>(Text[Index]) : '?';
          }
        }

        break;
      }
      case 'c':
        Field = static_cast<char>(VA_ARG (Args, UINTN) & 0xFF);
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X': {
        UINT64  Value = Long ? VA_ARG (Args, UINT64) : static_cast<UINT32>(VA_ARG (Args, UINTN));
        if ((*Cursor == 'd') || (*Cursor == 'i')) {
          snprintf (Number, sizeof (Number), "%lld", Long ? static_cast<long long>(Value) : static_cast<long long>(static_cast<INT32>(Value)));
        } else {
          // PrintLib prints hex digits in upper case for %x and %X alike.
          snprintf (Number, sizeof (Number), (*Cursor == 'u') ? "%llu" : "%llX", static_cast<unsigned long long>(Value));
        }

        Field = Number;
        break;
      }
      case 'p':
        snprintf (Number, sizeof (Number), "%016llX", static_cast<unsigned long long>(reinterpret_cast<UINTN>(VA_ARG (Args, VOID *))));
        Field = Number;
        break;
      case 'r':
        Field = StatusName (VA_ARG (Args, UINTN));
        break;
      case 'g': {
        const GUID  *Guid = VA_ARG (Args, const GUID *);
        snprintf (
          Number,
          sizeof (Number),
          "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
          Guid->Data1, Guid->Data2, Guid->Data3, Guid->Data4[0], Guid->Data4[1], Guid->Data4[2],
          Guid->Data4[3], Guid->Data4[4], Guid->Data4[5], Guid->Data4[6], Guid->Data4[7]
          );
        Field = Number;
        break;
      }
      case '%':
        Field = "%";
        break;
      default:
        // PrintLib prints an unknown type character as it stands.
        Field = std::string (1, *Cursor);
        if (*Cursor == '\0') {
          Cursor--;
        }

        break;
    }

    if (static_cast<int>(Field.size ()) < Width) {
      std::string  Pad (Width - Field.size (), (Zero && !Left) ? '0' : ' ');
      Field = Left ? Field + Pad : Pad + Field;
    }

    Out += Field;
  }

  return Out;
}

}  // namespace zqmodel

#endif
