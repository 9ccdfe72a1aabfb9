// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// TPM 2.0 of the DXE model: EFI_TCG2_PROTOCOL as Tcg2Dxe presents it, over a
// SHA-256 PCR bank and an event log, and the SHA-256 it measures with.

#include "DxeModel.h"

#include <cstring>

namespace zqdxe {

namespace {

// Every protocol function below reaches the current firmware model through this shorthand, both
// for the ENTER check and for reporting faults.
Firmware &
F ()
{
  return Firmware::Current ();
}

// Declares Injected_ and leaves the enclosing protocol function with the status that
// Firmware::Enter stored there whenever Enter returns false. This happens before any argument is
// checked.
#define ENTER(Name)                          \
  EFI_STATUS  Injected_;                     \
  if (!F ().Enter ((Name), &Injected_)) {    \
    return Injected_;                        \
  }

// One 32-bit constant per round, indexed by the round number in Sha256Block.
constexpr uint32_t  kSha256Rounds[64] = {
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Rotate right by N bits. N must be 1 to 31, because a shift by 32 is undefined for uint32_t. The
// callers pass 2 to 25.
uint32_t
Rotr (
  uint32_t  X,
  int       N
  )
{
  return (X >> N) | (X << (32 - N));
}

// Compresses one 64-byte block into the eight-word state H in place. Block must have 64 readable
// bytes.
void
Sha256Block (
  uint32_t       H[8],
  const uint8_t  *Block
  )
{
  uint32_t  W[64];
  // The first 16 schedule words are read big-endian: bytes 01 02 03 04 give 0x01020304.
  for (int I = 0; I < 16; I++) {
    W[I] = (uint32_t (Block[4 * I]) << 24) | (uint32_t (Block[4 * I + 1]) << 16) |
           (uint32_t (Block[4 * I + 2]) << 8) | Block[4 * I + 3];
  }

  // Extends the schedule from 16 words to 64, each one built from four earlier words.
  for (int I = 16; I < 64; I++) {
    uint32_t  S0 = Rotr (W[I - 15], 7) ^ Rotr (W[I - 15], 18) ^ (W[I - 15] >> 3);
    uint32_t  S1 = Rotr (W[I - 2], 17) ^ Rotr (W[I - 2], 19) ^ (W[I - 2] >> 10);
    W[I] = W[I - 16] + S0 + W[I - 7] + S1;
  }

  // Fv and Hv stand for the fifth and eighth working words. These names keep them apart from F ()
  // and from the parameter H.
  uint32_t  A = H[0], B = H[1], C = H[2], D = H[3], E = H[4], Fv = H[5], G = H[6], Hv = H[7];
  for (int I = 0; I < 64; I++) {
    uint32_t  T1 = Hv + (Rotr (E, 6) ^ Rotr (E, 11) ^ Rotr (E, 25)) + ((E & Fv) ^ (~E & G)) + kSha256Rounds[I] + W[I];
    uint32_t  T2 = (Rotr (A, 2) ^ Rotr (A, 13) ^ Rotr (A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
    Hv = G;
    G  = Fv;
    Fv = E;
    E  = D + T1;
    D  = C;
    C  = B;
    B  = A;
    A  = T1 + T2;
  }

  // Adding the working words back into H carries the state from one block to the next.
  H[0] += A; H[1] += B; H[2] += C; H[3] += D; H[4] += E; H[5] += Fv; H[6] += G; H[7] += Hv;
}

// Returns the installed Tpm2 only when This is exactly its Protocol member. Any other pointer, or
// no installed TPM, gives null, and the callers turn that into EFI_INVALID_PARAMETER.
Tpm2 *
TpmOf (
  EFI_TCG2_PROTOCOL  *This
  )
{
  Tpm2  *T = F ().Tpm ();
  return ((T != nullptr) && (This == &T->Protocol)) ? T : nullptr;
}

EFI_STATUS EFIAPI
Tcg2GetCapability (
  EFI_TCG2_PROTOCOL                 *This,
  EFI_TCG2_BOOT_SERVICE_CAPABILITY  *Capability
  )
{
  ENTER ("Tcg2.GetCapability");
  Tpm2  *T = TpmOf (This);
  if ((T == nullptr) || (Capability == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // The size is checked before the memset, so a caller's shorter structure is never overwritten
  // past its Size. Size is set to the size that is needed.
  if (Capability->Size < sizeof (EFI_TCG2_BOOT_SERVICE_CAPABILITY)) {
    Capability->Size = sizeof (EFI_TCG2_BOOT_SERVICE_CAPABILITY);
    return EFI_BUFFER_TOO_SMALL;
  }

  // Every field not set below stays zero.
  std::memset (Capability, 0, sizeof (*Capability));
  Capability->Size                  = sizeof (*Capability);
  Capability->StructureVersion      = { 1, 1 };
  Capability->ProtocolVersion       = { 1, 1 };
  Capability->HashAlgorithmBitmap   = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  Capability->SupportedEventLogs    = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  // This turns false once Measure has met DeviceFails.
  Capability->TPMPresentFlag        = T->Present;
  Capability->MaxCommandSize        = 4096;
  Capability->MaxResponseSize       = 4096;
  Capability->NumberOfPCRBanks      = 1;
  Capability->ActivePcrBanks        = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
Tcg2HashLogExtendEvent (
  EFI_TCG2_PROTOCOL     *This,
  UINT64                Flags,
  EFI_PHYSICAL_ADDRESS  DataToHash,
  UINT64                DataToHashLen,
  EFI_TCG2_EVENT        *Event
  )
{
  ENTER ("Tcg2.HashLogExtendEvent");
  Tpm2  *T = TpmOf (This);
  if ((T == nullptr) || (Event == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // Once Present is false, every later measurement fails here, including after a device failure
  // inside Measure.
  if (!T->Present) {
    return EFI_DEVICE_ERROR;
  }

  // A zero address is accepted only with length 0, which measures empty data.
  if ((DataToHash == 0) && (DataToHashLen != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  // The event as the caller described it: Size covers the Size field, the
  // header and the event data.
  if ((Event->Size < Event->Header.HeaderSize + sizeof (UINT32)) || (Event->Header.PCRIndex > 23)) {
    return EFI_INVALID_PARAMETER;
  }

  // Only the exact header size and version pass. Any other pair records a fault naming both
  // values.
  if ((Event->Header.HeaderSize != sizeof (EFI_TCG2_EVENT_HEADER)) ||
      (Event->Header.HeaderVersion != EFI_TCG2_EVENT_HEADER_VERSION))
  {
    F ().Fault ("HashLogExtendEvent with a header of size " + std::to_string (Event->Header.HeaderSize) +
                ", version " + std::to_string (Event->Header.HeaderVersion));
    return EFI_INVALID_PARAMETER;
  }

  if (Flags != 0) {
    F ().Fault ("HashLogExtendEvent flags other than 0 are not modelled");
    return EFI_UNSUPPORTED;
  }

  // DataToHash is used directly as a host pointer to DataToHashLen bytes.
  const uint8_t  *Data   = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(DataToHash));
  // The event data starts after the UINT32 Size field and the header. For example, Size 40 with
  // HeaderSize 14 gives 40 - 4 - 14 = 22 bytes. The earlier Size check keeps BodyLen from wrapping
  // below zero.
  const uint8_t  *Body   = reinterpret_cast<const uint8_t *>(Event) + sizeof (UINT32) + Event->Header.HeaderSize;
  size_t         BodyLen = Event->Size - sizeof (UINT32) - Event->Header.HeaderSize;
  return T->Measure (
              Event->Header.PCRIndex,
              Event->Header.EventType,
              Bytes (Data, Data + DataToHashLen),
              Bytes (Body, Body + BodyLen)
              );
}

EFI_STATUS EFIAPI
Tcg2GetEventLog (
  EFI_TCG2_PROTOCOL          *This,
  EFI_TCG2_EVENT_LOG_FORMAT  Format,
  EFI_PHYSICAL_ADDRESS       *Location,
  EFI_PHYSICAL_ADDRESS       *LastEntry,
  BOOLEAN                    *Truncated
  )
{
  ENTER ("Tcg2.GetEventLog");
  // Whatever the arguments, the call records a fault and fails, once ENTER lets it through.
  F ().Fault ("Tcg2.GetEventLog is not modelled");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI
Tcg2SubmitCommand (
  EFI_TCG2_PROTOCOL  *This,
  UINT32             InputSize,
  UINT8              *Input,
  UINT32             OutputSize,
  UINT8              *Output
  )
{
  ENTER ("Tcg2.SubmitCommand");
  F ().Fault ("Tcg2.SubmitCommand is not modelled");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI
Tcg2GetActivePcrBanks (
  EFI_TCG2_PROTOCOL  *This,
  UINT32             *Banks
  )
{
  ENTER ("Tcg2.GetActivePcrBanks");
  // Reports the single SHA-256 bank, as GetCapability does.
  if ((TpmOf (This) == nullptr) || (Banks == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  *Banks = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
Tcg2SetActivePcrBanks (
  EFI_TCG2_PROTOCOL  *This,
  UINT32             Banks
  )
{
  ENTER ("Tcg2.SetActivePcrBanks");
  F ().Fault ("Tcg2.SetActivePcrBanks is not modelled");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI
Tcg2GetResultOfSetActivePcrBanks (
  EFI_TCG2_PROTOCOL  *This,
  UINT32             *OperationPresent,
  UINT32             *Response
  )
{
  ENTER ("Tcg2.GetResultOfSetActivePcrBanks");
  F ().Fault ("Tcg2.GetResultOfSetActivePcrBanks is not modelled");
  return EFI_UNSUPPORTED;
}

}  // namespace

Bytes
Sha256 (
  const void  *Data,
  size_t      Size
  )
{
  // This is the standard starting state of SHA-256, which each Sha256 call begins from.
  uint32_t  H[8] = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
  const uint8_t  *P = static_cast<const uint8_t *>(Data);
  size_t         Full = Size / 64;
  for (size_t I = 0; I < Full; I++) {
    Sha256Block (H, P + 64 * I);
  }

  // Two blocks of room, for when the padding and the length do not fit after the leftover bytes.
  uint8_t  Tail[128] = {};
  size_t   Rest      = Size % 64;
  if (Rest != 0) {
    std::memcpy (Tail, P + 64 * Full, Rest);
  }

  // The 0x80 marker always lands in the first tail block, because Rest is below 64.
  Tail[Rest] = 0x80;
  // With Rest 55, the marker sits at byte 55 and the length at bytes 56 to 63, so one block is
  // enough. With Rest 56, the length no longer fits and a second block is needed.
  size_t    TailSize = (Rest < 56) ? 64 : 128;
  // The message length in bits goes big-endian into the last 8 bytes of the tail. For example,
  // Size 3 gives Bits 24, so Tail[TailSize - 1] is 0x18.
  uint64_t  Bits     = uint64_t (Size) * 8;
  for (int I = 0; I < 8; I++) {
    Tail[TailSize - 1 - I] = uint8_t (Bits >> (8 * I));
  }

  for (size_t I = 0; I < TailSize; I += 64) {
    Sha256Block (H, Tail + I);
  }

  // Each state word is written out big-endian, which gives 32 bytes.
  Bytes  Digest (32);
  for (int I = 0; I < 8; I++) {
    Digest[4 * I]     = uint8_t (H[I] >> 24);
    Digest[4 * I + 1] = uint8_t (H[I] >> 16);
    Digest[4 * I + 2] = uint8_t (H[I] >> 8);
    Digest[4 * I + 3] = uint8_t (H[I]);
  }

  return Digest;
}

// Zeroes the protocol, fills its function table, and starts every PCR at 32 zero bytes, the same
// value Replay starts from.
Tpm2::Tpm2 (
  )
{
  std::memset (&Protocol, 0, sizeof (Protocol));
  Protocol.GetCapability                = Tcg2GetCapability;
  Protocol.GetEventLog                  = Tcg2GetEventLog;
  Protocol.HashLogExtendEvent           = Tcg2HashLogExtendEvent;
  Protocol.SubmitCommand                = Tcg2SubmitCommand;
  Protocol.GetActivePcrBanks            = Tcg2GetActivePcrBanks;
  Protocol.SetActivePcrBanks            = Tcg2SetActivePcrBanks;
  Protocol.GetResultOfSetActivePcrBanks = Tcg2GetResultOfSetActivePcrBanks;
  for (Bytes &P : Pcr) {
    P.assign (32, 0);
  }
}

EFI_STATUS
Tpm2::Measure (
  uint32_t     Index,
  uint32_t     Type,
  const Bytes  &Data,
  const Bytes  &EventData
  )
{
  // Clearing Present makes GetCapability report no TPM. Later HashLogExtendEvent calls then fail
  // with EFI_DEVICE_ERROR before reaching Measure.
  if (DeviceFails) {
    // Tcg2Dxe gives up on a TPM that failed a command.
    Present = false;
    return EFI_DEVICE_ERROR;
  }

  Bytes  Digest = Sha256 (Data.data (), Data.size ());
  // The new PCR value is SHA-256 of the old value followed by the digest of Data. Index is not
  // checked here; HashLogExtendEvent passes only 0 to 23.
  Bytes  Extend = Pcr[Index];
  Extend.insert (Extend.end (), Digest.begin (), Digest.end ());
  Pcr[Index] = Sha256 (Extend.data (), Extend.size ());
  // When the log is full, the PCR has already been extended but the event is not logged. Replay of
  // that index then no longer matches Pcr.
  if (LogFull) {
    return EFI_VOLUME_FULL;
  }

  Log.push_back ({ Index, Type, Digest, EventData });
  return EFI_SUCCESS;
}

// Recomputes a PCR from 32 zero bytes by extending, in log order, each logged digest for Index.
// The result equals Pcr[Index] when every measurement of that index was logged.
Bytes
Tpm2::Replay (
  uint32_t  Index
  ) const
{
  Bytes  Value (32, 0);
  for (const TcgEvent &E : Log) {
    if (E.Pcr == Index) {
      Bytes  Extend = Value;
      Extend.insert (Extend.end (), E.Digest.begin (), E.Digest.end ());
      Value = Sha256 (Extend.data (), Extend.size ());
    }
  }

  return Value;
}

Tpm2 *
Firmware::InstallTpm2 (
  )
{
  // Creates a fresh TPM model, installs its Tcg2 protocol and keeps the handle Install returns in
  // Handle.
  mTpm2 = std::make_unique<Tpm2>();
  mTpm2->Handle = Install (nullptr, gEfiTcg2ProtocolGuid, &mTpm2->Protocol);
  return mTpm2.get ();
}

}  // namespace zqdxe
