// The 45 functions of kelbra.h as P/Invoke declarations, exactly as the C ABI
// has them: stdcall (kelTest alone is cdecl), ANSI text arguments, and output
// buffers the caller allocates at the sizes in Sizes (the library writes at
// most that many bytes and never checks). Every argument is 32 bits wide.
// Most programs use the typed layer (Encoder, CardData) instead.
using System;
using System.Runtime.InteropServices;

namespace Kelbra
{
    /// <summary>Output sizes of kelbra.h, the terminating NUL included.</summary>
    public static class Sizes
    {
        public const int CardHex = 41;
        public const int AnswerHex = 73;
        public const int ReportHex = 129;
        public const int BlockHex = 17;
        public const int Version = 19;
        public const int Kind = 1;
        public const int LockNo = 9;
        public const int DateTime = 11;
        public const int RecordTime = 14;
        public const int Records = 18945;
        public const int ReportedHex = 9;
        public const int WritePayload = 32;
    }

    /// <summary>The library's own results; any other non-zero result is the driver's.</summary>
    public static class Results
    {
        public const int Ok = 0;
        public const int InvalidArgument = -87;
        public const int CardNotRead = -1;
        public const int BadStatus = 1;
        public const int NotGuestCard = 3;
        public const int TestValue = 2011;
    }

    /// <summary>The C functions. Kelbra.dll on Windows; Mono maps "Kelbra" to libkelbra.so.1 (Kelbra.Net.dll.config).</summary>
    public static class NativeMethods
    {
        public const string Library = "Kelbra";
        private const CallingConvention Std = CallingConvention.StdCall;
        private const CharSet Ansi = CharSet.Ansi;

        // ---- Encoder port
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int initializeUSB(int encoderKind);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int CloseUSB(int encoderKind);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int DirectWriteUSB(int encoderKind, int count, byte[] bytes);
        /// <param name="hexOut">Sizes.ReportHex bytes.</param>
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int DirectReadUSB(int encoderKind, [Out] byte[] hexOut);

        // ---- Encoder commands (hexOut: Sizes.AnswerHex bytes)
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int Buzzer(int encoderKind, int beep);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int SetReaderMode(int encoderKind, int mode1, int mode2);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int ReadE2(int encoderKind, int address, [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int WriteE2(int encoderKind, int address, int count, byte[] data);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int ReadRID(int encoderKind, [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int ReadCardID_T5557(int encoderKind, [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int ReadBlock(int encoderKind, int blockNo, [Out] byte[] hexOut);
        /// <param name="hexOut">Sizes.BlockHex bytes.</param>
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int WriteBlock(int encoderKind, int blockNo, [Out] byte[] hexOut);

        // ---- Utilities
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern short hex_a(byte[] bytes, [Out] byte[] hexOut, int count);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern short a_hex(string hexText, [Out] byte[] bytesOut, int count);
        /// <param name="textOut">Sizes.Version bytes.</param>
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int GetDLLVersion([Out] byte[] textOut);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int kelTest();

        // ---- Card writing (hexOut: Sizes.CardHex bytes; date-times YYMMDDhhmm, times of day hhmm)
        /// <param name="image">Sizes.WritePayload bytes.</param>
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int WriteCard(int encoderKind, byte[] image);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int GuestCard(int encoderKind, int siteCode, int cardSeq, int cardNo, int cardFlag,
                                           int doorsNibble, string beginTime, string endTime, string lockNo,
                                           [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int GuestCard1(int encoderKind, int siteCode, int cardSeq, int cardNo, int cardFlag,
                                            int doorsNibble, string beginTime, string endTime, string lockNo,
                                            [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int GuestCard2(int encoderKind, int siteCode, int cardSeq, int cardNo, int cardFlag,
                                            int doorsNibble, string beginTime, string endTime, string lockNo,
                                            [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int CheckOutCard(int encoderKind, int siteCode, int cardSeq, int cardNo, string issueTime,
                                              [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int GroupCard(int encoderKind, int siteCode, int cardSeq, int cardNo, int cardFlag,
                                           int doorsNibble, int byte4Value, string beginTime, string timeOfDay,
                                           string endTime, int groupByte, [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int EmergencyCard(int encoderKind, int siteCode, int cardSeq, int cardNo, int cardFlag,
                                               int doorsNibble, int byte4Value, string beginTime, string timeOfDay,
                                               string endTime, [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int MasterCard(int encoderKind, int siteCode, int cardSeq, int cardNo, int cardFlag,
                                            int doorsNibble, int byte4Value, string beginTime, string timeOfDay,
                                            string endTime, [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int BuildingCard(int encoderKind, int siteCode, int cardSeq, int cardNo, int cardFlag,
                                              int doorsNibble, int byte4Value, string beginTime, string timeOfDay,
                                              string endTime, string building, [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int FloorCard(int encoderKind, int siteCode, int cardSeq, int cardNo, int cardFlag,
                                           int doorsNibble, int byte4Value, string beginTime, string timeOfDay,
                                           string endTime, string buildingFloor, [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int RecordCard(int encoderKind, int siteCode, int cardSeq, int cardNo, int recordByte,
                                            string issueTime, [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int RoomSetCard(int encoderKind, int siteCode, int cardSeq, int cardNo, int doorsNibble,
                                             string issueTime, string lockNo, [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int TimeSetCard(int encoderKind, int siteCode, int cardSeq, int cardNo, int weekDay,
                                             string issueTime, [Out] byte[] hexOut);
        /// <param name="limitBytes">4 bytes.</param>
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int LimitCard(int encoderKind, int siteCode, int cardSeq, int cardNo, string issueTime,
                                           byte[] limitBytes, [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int GroupSetCard(int encoderKind, int siteCode, int cardSeq, int cardNo, string issueTime,
                                              int groupByte6, int groupByte7, [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int ResetCard(int encoderKind, int siteCode, int cardSeq, int cardNo, int resetByte6,
                                           int resetByte7, string issueTime, [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int CloseCard(int encoderKind, int siteCode, int cardSeq, int cardNo, string issueTime,
                                           [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int CardErase(int encoderKind, int siteCode, [Out] byte[] hexOut);

        // ---- Card reading
        /// <param name="dataOut">Sizes.AnswerHex bytes.</param>
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int ReadCard(int encoderKind, [Out] byte[] dataOut);
        /// <param name="kindOut">Sizes.Kind byte: one character, no NUL.</param>
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int GetCardTypeByCardDataStr(string dataStr, [Out] byte[] kindOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int GetGuestLockNoByCardDataStr(int ignored, string dataStr, [Out] byte[] lockOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int GetGuestSTimeByCardDataStr(int ignored, string dataStr, [Out] byte[] timeOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int GetGuestETimeByCardDataStr(int ignored, string dataStr, [Out] byte[] timeOut);
        /// <param name="recordsOut">Sizes.Records bytes.</param>
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int ReadRecord(int encoderKind, [Out] byte[] recordsOut);
        /// <param name="timeOut">Sizes.RecordTime bytes.</param>
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int GetOpenRecordByDataStr(string recordText, [Out] byte[] timeOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int IniCard(int encoderKind, int cardType, [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int IniCard1(int encoderKind, int cardType, string initHex, [Out] byte[] hexOut);
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int IniCard2(int encoderKind, int cardType, string initHex, [Out] byte[] hexOut);
        /// <param name="hexOut">Sizes.ReportedHex bytes.</param>
        [DllImport(Library, CallingConvention = Std, CharSet = Ansi, ExactSpelling = true)]
        public static extern int ReadWriteCardFlag(int encoderKind, [Out] byte[] hexOut, int mode);
    }
}
