// The typed layer over NativeMethods: arguments checked against what a card
// keeps before anything reaches the encoder, DateTime values instead of
// YYMMDDhhmm text, and a KelbraException carrying the result and a sentence
// instead of a result to test. Written for .NET Framework 4.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;
using System.Text.RegularExpressions;

namespace Kelbra
{
    /// <summary>Which encoder a call goes to: the first argument of every device function.</summary>
    public enum EncoderKind
    {
        D12 = 0,
        D12C = 1,
    }

    /// <summary>A call that did not succeed. Result is what the library (or the driver) returned.</summary>
    public class KelbraException : Exception
    {
        public KelbraException(int result, string sentence) : base(sentence + " (result " + result + ")")
        {
            Result = result;
            Sentence = sentence;
        }

        public int Result { get; private set; }
        public string Sentence { get; private set; }
    }

    /// <summary>An argument refused before any call: the sentence names the accepted range.</summary>
    public class InvalidArgumentException : KelbraException
    {
        public InvalidArgumentException(string sentence) : base(Results.InvalidArgument, sentence) { }
    }

    /// <summary>The fields every card but the erase card starts with.</summary>
    public struct CardHeader
    {
        public CardHeader(int site, int sequence, int number) : this()
        {
            Site = site;
            Sequence = sequence;
            Number = number;
        }

        public int Site { get; private set; }      // 0 to 0xFF3FFF, bits 14 and 15 clear
        public int Sequence { get; private set; }  // 0 to 15
        public int Number { get; private set; }    // 0 to 255
    }

    /// <summary>What ReadCard returned: 72 hex characters.</summary>
    public sealed class CardData
    {
        public CardData(string text)
        {
            Text = Check.NotNull("the card data string", text);
        }

        public string Text { get; private set; }

        /// <summary>0x01 when a card was read.</summary>
        public int ReadStatus { get { return Convert.ToInt32(Text.Substring(4, 2), 16); } }

        /// <summary>The 20-byte card image as 40 hex characters.</summary>
        public string ImageHex { get { return Text.Substring(6, 40); } }

        /// <summary>GetCardTypeByCardDataStr: the kind code, one hex character ('6': guest).</summary>
        public char Kind
        {
            get
            {
                var kind = new byte[Sizes.Kind];
                Native.Decoded(NativeMethods.GetCardTypeByCardDataStr(Text, kind));
                return (char)kind[0];
            }
        }

        /// <summary>GetGuestLockNoByCardDataStr: 8 digits.</summary>
        public string GuestLock
        {
            get
            {
                var text = new byte[Sizes.LockNo];
                Native.Decoded(NativeMethods.GetGuestLockNoByCardDataStr(0, Text, text));
                return Native.Text(text);
            }
        }

        /// <summary>GetGuestSTimeByCardDataStr, as the lock's local time.</summary>
        public DateTime GuestBegin
        {
            get
            {
                var text = new byte[Sizes.DateTime];
                Native.Decoded(NativeMethods.GetGuestSTimeByCardDataStr(0, Text, text));
                return Check.FromCard(Native.Text(text), 0);
            }
        }

        /// <summary>GetGuestETimeByCardDataStr, as the lock's local time.</summary>
        public DateTime GuestEnd
        {
            get
            {
                var text = new byte[Sizes.DateTime];
                Native.Decoded(NativeMethods.GetGuestETimeByCardDataStr(0, Text, text));
                return Check.FromCard(Native.Text(text), 0);
            }
        }

        public override string ToString() { return Text; }
    }

    /// <summary>One downloaded opening record: 37 bytes as 74 hex characters.</summary>
    public sealed class OpeningRecord
    {
        public OpeningRecord(string text) { Text = Check.NotNull("the record text", text); }

        public string Text { get; private set; }

        /// <summary>The record's sequence number (its last byte).</summary>
        public int Sequence { get { return Convert.ToInt32(Text.Substring(72, 2), 16); } }

        /// <summary>GetOpenRecordByDataStr: when the door was opened, to the second.</summary>
        public DateTime Time
        {
            get
            {
                var text = new byte[Sizes.RecordTime];
                Native.Decoded(NativeMethods.GetOpenRecordByDataStr(Text, text));
                string decoded = Native.Text(text);
                return Check.FromCard(decoded.Substring(1, 10), int.Parse(decoded.Substring(11, 2), CultureInfo.InvariantCulture));
            }
        }
    }

    /// <summary>
    /// One encoder: every card builder writes its card on it and returns the image as hex text.
    /// One encoder serves one program at a time; the library takes no lock.
    /// </summary>
    public sealed class Encoder
    {
        public Encoder(EncoderKind kind) { Kind = kind; }

        public EncoderKind Kind { get; private set; }

        private int K { get { return (int)Kind; } }

        /// <summary>GetDLLVersion.</summary>
        public static string LibraryVersion
        {
            get
            {
                var text = new byte[Sizes.Version];
                NativeMethods.GetDLLVersion(text);
                return Native.Text(text);
            }
        }

        /// <summary>initializeUSB: opens the encoder through its driver.</summary>
        public void Open() { Native.Device(Kind, NativeMethods.initializeUSB(K), null); }

        // ---- Guest and check-out cards

        public string GuestCard(CardHeader h, DateTime begin, DateTime end, string lockNo, bool flag = false, int doors = 0)
        {
            return Build((o) => NativeMethods.GuestCard(K, Check.Site(h), Check.Seq(h), Check.Number(h), flag ? 1 : 0,
                Check.Range("the doors nibble", doors, 0, 15), Check.ToCard("the begin time", begin),
                Check.ToCard("the end time", end), Check.Lock(lockNo), o));
        }

        public string GuestCard1(CardHeader h, DateTime begin, DateTime end, string lockNo, bool flag = false, int doors = 0)
        {
            return Build((o) => NativeMethods.GuestCard1(K, Check.Site(h), Check.Seq(h), Check.Number(h), flag ? 1 : 0,
                Check.Range("the doors nibble", doors, 0, 15), Check.ToCard("the begin time", begin),
                Check.ToCard("the end time", end), Check.Lock(lockNo), o));
        }

        public string GuestCard2(CardHeader h, DateTime begin, DateTime end, string lockNo, bool flag = false, int doors = 0)
        {
            return Build((o) => NativeMethods.GuestCard2(K, Check.Site(h), Check.Seq(h), Check.Number(h), flag ? 1 : 0,
                Check.Range("the doors nibble", doors, 0, 15), Check.ToCard("the begin time", begin),
                Check.ToCard("the end time", end), Check.Lock(lockNo), o));
        }

        public string CheckOutCard(CardHeader h, DateTime issued)
        {
            return Build((o) => NativeMethods.CheckOutCard(K, Check.Site(h), Check.Seq(h), Check.Number(h),
                Check.ToCard("the issue time", issued), o));
        }

        // ---- Staff cards: valid from begin to end, timeOfDay in steps of ten minutes

        public string GroupCard(CardHeader h, DateTime begin, TimeSpan timeOfDay, DateTime end, int group, int byte4 = 0)
        {
            return Build((o) => NativeMethods.GroupCard(K, Check.Site(h), Check.Seq(h), Check.Number(h), 0, 0,
                Check.Range("byte 4", byte4, 0, 127), Check.ToCard("the begin time", begin), Check.TimeOfDay(timeOfDay),
                Check.ToCard("the end time", end), Check.Range("the group", group, 0, 255), o));
        }

        public string EmergencyCard(CardHeader h, DateTime begin, TimeSpan timeOfDay, DateTime end, int byte4 = 0)
        {
            return Build((o) => NativeMethods.EmergencyCard(K, Check.Site(h), Check.Seq(h), Check.Number(h), 0, 0,
                Check.Range("byte 4", byte4, 0, 127), Check.ToCard("the begin time", begin), Check.TimeOfDay(timeOfDay),
                Check.ToCard("the end time", end), o));
        }

        public string MasterCard(CardHeader h, DateTime begin, TimeSpan timeOfDay, DateTime end, int byte4 = 0)
        {
            return Build((o) => NativeMethods.MasterCard(K, Check.Site(h), Check.Seq(h), Check.Number(h), 0, 0,
                Check.Range("byte 4", byte4, 0, 127), Check.ToCard("the begin time", begin), Check.TimeOfDay(timeOfDay),
                Check.ToCard("the end time", end), o));
        }

        /// <param name="building">0 to 15.</param>
        public string BuildingCard(CardHeader h, DateTime begin, TimeSpan timeOfDay, DateTime end, int building, int byte4 = 0)
        {
            string b = Check.Range("the building", building, 0, 15).ToString("00", CultureInfo.InvariantCulture);
            return Build((o) => NativeMethods.BuildingCard(K, Check.Site(h), Check.Seq(h), Check.Number(h), 0, 0,
                Check.Range("byte 4", byte4, 0, 127), Check.ToCard("the begin time", begin), Check.TimeOfDay(timeOfDay),
                Check.ToCard("the end time", end), b, o));
        }

        /// <param name="building">0 to 15.</param><param name="floor">0 to 99.</param>
        public string FloorCard(CardHeader h, DateTime begin, TimeSpan timeOfDay, DateTime end, int building, int floor,
                                int byte4 = 0)
        {
            string bf = Check.Range("the building", building, 0, 15).ToString("00", CultureInfo.InvariantCulture) +
                        Check.Range("the floor", floor, 0, 99).ToString("00", CultureInfo.InvariantCulture);
            return Build((o) => NativeMethods.FloorCard(K, Check.Site(h), Check.Seq(h), Check.Number(h), 0, 0,
                Check.Range("byte 4", byte4, 0, 127), Check.ToCard("the begin time", begin), Check.TimeOfDay(timeOfDay),
                Check.ToCard("the end time", end), bf, o));
        }

        // ---- Setting and control cards

        public string RecordCard(CardHeader h, int record, DateTime issued)
        {
            return Build((o) => NativeMethods.RecordCard(K, Check.Site(h), Check.Seq(h), Check.Number(h),
                Check.Range("the record byte", record, 0, 255), Check.ToCard("the issue time", issued), o));
        }

        public string RoomSetCard(CardHeader h, DateTime issued, string lockNo, int doors = 0)
        {
            return Build((o) => NativeMethods.RoomSetCard(K, Check.Site(h), Check.Seq(h), Check.Number(h),
                Check.Range("the doors nibble", doors, 0, 15), Check.ToCard("the issue time", issued), Check.Lock(lockNo), o));
        }

        /// <param name="weekDay">0 to 7.</param>
        public string TimeSetCard(CardHeader h, int weekDay, DateTime issued)
        {
            return Build((o) => NativeMethods.TimeSetCard(K, Check.Site(h), Check.Seq(h), Check.Number(h),
                Check.Range("the week day", weekDay, 0, 7), Check.ToCard("the issue time", issued), o));
        }

        /// <param name="limit">4 bytes, copied as they are.</param>
        public string LimitCard(CardHeader h, DateTime issued, byte[] limit)
        {
            if (limit == null || limit.Length != 4) throw new InvalidArgumentException("the limit is 4 bytes");
            return Build((o) => NativeMethods.LimitCard(K, Check.Site(h), Check.Seq(h), Check.Number(h),
                Check.ToCard("the issue time", issued), limit, o));
        }

        public string GroupSetCard(CardHeader h, DateTime issued, int byte6, int byte7)
        {
            return Build((o) => NativeMethods.GroupSetCard(K, Check.Site(h), Check.Seq(h), Check.Number(h),
                Check.ToCard("the issue time", issued), Check.Range("byte 6", byte6, 0, 255), Check.Range("byte 7", byte7, 0, 255), o));
        }

        public string ResetCard(CardHeader h, DateTime issued, int byte6 = 0, int byte7 = 0)
        {
            return Build((o) => NativeMethods.ResetCard(K, Check.Site(h), Check.Seq(h), Check.Number(h),
                Check.Range("byte 6", byte6, 0, 255), Check.Range("byte 7", byte7, 0, 255), Check.ToCard("the issue time", issued), o));
        }

        public string CloseCard(CardHeader h, DateTime issued)
        {
            return Build((o) => NativeMethods.CloseCard(K, Check.Site(h), Check.Seq(h), Check.Number(h),
                Check.ToCard("the issue time", issued), o));
        }

        public string EraseCard(int site)
        {
            return Build((o) => NativeMethods.CardErase(K, Check.Site(new CardHeader(site, 0, 0)), o));
        }

        // ---- Reading

        /// <summary>ReadCard. The read status is not examined: see CardData.ReadStatus.</summary>
        public CardData ReadCard()
        {
            var data = new byte[Sizes.AnswerHex];
            Native.Device(Kind, NativeMethods.ReadCard(K, data), null);
            return new CardData(Native.Text(data));
        }

        /// <summary>ReadRecord: up to 256 opening records, in the order the encoder sent them.</summary>
        public IList<OpeningRecord> ReadRecords()
        {
            var text = new byte[Sizes.Records];
            Native.Device(Kind, NativeMethods.ReadRecord(K, text), null);
            string all = Native.Text(text);
            var records = new List<OpeningRecord>();
            for (int i = 0; i + 74 <= all.Length; i += 74) records.Add(new OpeningRecord(all.Substring(i, 74)));
            return records;
        }

        private string Build(Func<byte[], int> builder)
        {
            var hex = new byte[Sizes.CardHex];
            int result = builder(hex);
            string image = Native.Text(hex);
            Native.Device(Kind, result, image);
            return image;
        }
    }

    /// <summary>Conversions and results shared by the typed layer.</summary>
    internal static class Native
    {
        /// <summary>The NUL-ended ANSI text of an output buffer.</summary>
        public static string Text(byte[] buffer)
        {
            int end = Array.IndexOf(buffer, (byte)0);
            return Encoding.ASCII.GetString(buffer, 0, end < 0 ? buffer.Length : end);
        }

        public static void Decoded(int result)
        {
            if (result == Results.BadStatus)
                throw new KelbraException(result, "The card data string is not that of a card read successfully, or it is too short.");
            if (result == Results.NotGuestCard)
                throw new KelbraException(result, "The card data string holds another kind of card than a guest card.");
            if (result != Results.Ok) throw new KelbraException(result, "The decoder refused the text.");
        }

        public static void Device(EncoderKind kind, int result, string image)
        {
            if (result == Results.Ok) return;
            string written = string.IsNullOrEmpty(image) ? "" : " The image was " + image + ".";
            if (result == Results.InvalidArgument)
                throw new KelbraException(result, "The library refused an argument; nothing was sent to the encoder." + written);
            if (result == Results.CardNotRead)
                throw new KelbraException(result, "The card on the " + kind + " encoder could not be read: place it flat on the encoder and try again.");
            throw new KelbraException(result, "The " + kind + " encoder's driver failed: check that the encoder is connected and no other program uses it." + written);
        }
    }

    /// <summary>The checks of every argument, each a sentence that names the accepted range.</summary>
    internal static class Check
    {
        public const int FirstYear = 2024;
        public const int LastYear = 2039;

        public static string NotNull(string what, string value)
        {
            if (value == null) throw new InvalidArgumentException(what + " is missing");
            return value;
        }

        public static int Range(string what, int value, int low, int high)
        {
            if (value < low || value > high)
                throw new InvalidArgumentException(what + " is " + low + " to " + high + ", not " + value);
            return value;
        }

        public static int Site(CardHeader h)
        {
            Range("the site code", h.Site, 0, 0xFF3FFF);
            if ((h.Site & 0xC000) != 0)
                throw new InvalidArgumentException("the site code has bits 14 and 15 clear (the card does not keep them), not " + h.Site);
            return h.Site;
        }

        public static int Seq(CardHeader h) { return Range("the card sequence", h.Sequence, 0, 15); }
        public static int Number(CardHeader h) { return Range("the card number", h.Number, 0, 255); }

        /// <summary>YYMMDDhhmm; the card keeps minutes and the years 2024 to 2039.</summary>
        public static string ToCard(string what, DateTime value)
        {
            if (value.Year < FirstYear || value.Year > LastYear)
                throw new InvalidArgumentException(what + " is in the years " + FirstYear + " to " + LastYear +
                                                   " (the card keeps the year in 4 bits), not " + value.Year);
            return value.ToString("yyMMddHHmm", CultureInfo.InvariantCulture);
        }

        public static string TimeOfDay(TimeSpan value)
        {
            if (value < TimeSpan.Zero || value >= TimeSpan.FromDays(1) || value.Seconds != 0 || value.Minutes % 10 != 0)
                throw new InvalidArgumentException("the time of day is 00:00 to 23:50 in steps of ten minutes, not " + value);
            return value.Hours.ToString("00", CultureInfo.InvariantCulture) + value.Minutes.ToString("00", CultureInfo.InvariantCulture);
        }

        private static readonly Regex LockDigits = new Regex("^[0-9]{8}$");

        /// <summary>Eight digits, optionally grouped with '-' or '.'; the first field 00 to 15.</summary>
        public static string Lock(string value)
        {
            string digits = NotNull("the lock number", value).Replace("-", "").Replace(".", "");
            if (!LockDigits.IsMatch(digits))
                throw new InvalidArgumentException("the lock number is eight digits (0102-0304 or 01020304), not \"" + value + "\"");
            if (int.Parse(digits.Substring(0, 2), CultureInfo.InvariantCulture) > 15)
                throw new InvalidArgumentException("the lock number's first field is 00 to 15 (the card keeps it in 4 bits), not " + digits.Substring(0, 2));
            return digits;
        }

        /// <summary>YYMMDDhhmm read from a card, plus seconds (a record's, in steps of two up to 62).</summary>
        public static DateTime FromCard(string text, int seconds)
        {
            DateTime minute;
            if (!DateTime.TryParseExact("20" + text, "yyyyMMddHHmm", CultureInfo.InvariantCulture, DateTimeStyles.None, out minute))
                throw new KelbraException(Results.Ok, "The card holds the time \"" + text + "\" (YYMMDDhhmm), which is no date and time: " +
                                                      "it was written by another system or is damaged.");
            return minute.AddSeconds(seconds);
        }
    }
}
