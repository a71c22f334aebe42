// The .NET binding under Mono, against libkelbra.so and the emulated encoder:
// every card kind issued and read back, the decoders, the record download,
// refusals, and what the assembly targets. Exit 0 when every check holds.
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Runtime.Versioning;
using Kelbra;

internal static class Emulator
{
    // Mono maps "kelbra_emulator" to libkelbra_emulator.so.1 (KelbraTests.exe.config).
    [DllImport("kelbra_emulator", CallingConvention = CallingConvention.Cdecl)]
    public static extern int kelbra_emulator_reset(int encoderKind);
    [DllImport("kelbra_emulator", CallingConvention = CallingConvention.Cdecl)]
    public static extern int kelbra_emulator_remove_card(int encoderKind);
    [DllImport("kelbra_emulator", CallingConvention = CallingConvention.Cdecl)]
    public static extern int kelbra_emulator_add_record(int encoderKind, byte[] record37);
}

internal static class KelbraTests
{
    private static int failures;
    private static int checks;

    private static void Expect(bool condition, string what)
    {
        ++checks;
        if (condition) return;
        ++failures;
        Console.WriteLine("FAIL - " + what);
    }

    private static void Equal<T>(T actual, T expected, string what)
    {
        Expect(Equals(actual, expected), what + ": " + actual + ", expected " + expected);
    }

    private static T Throws<T>(Action action, string what) where T : Exception
    {
        try
        {
            action();
        }
        catch (T e)
        {
            ++checks;
            return e;
        }
        catch (Exception e)
        {
            Expect(false, what + ": threw " + e.GetType().Name + ": " + e.Message);
            return null;
        }
        Expect(false, what + ": nothing was thrown");
        return null;
    }

    private static readonly CardHeader Header = new CardHeader(0x341678, 5, 0x77);
    private static readonly DateTime Begin = new DateTime(2025, 6, 15, 14, 30, 0);
    private static readonly DateTime End = new DateTime(2026, 12, 31, 23, 59, 0);
    private static readonly TimeSpan HalfPastEight = new TimeSpan(8, 30, 0);

    private static void Target()
    {
        Assembly binding = typeof(Encoder).Assembly;
        var target = (TargetFrameworkAttribute)Attribute.GetCustomAttribute(binding, typeof(TargetFrameworkAttribute));
        Expect(target != null && target.FrameworkName == ".NETFramework,Version=v4.0",
               "the assembly targets .NET Framework 4: " + (target == null ? "no attribute" : target.FrameworkName));
        foreach (AssemblyName reference in binding.GetReferencedAssemblies())
            Equal(reference.Version.ToString(), "4.0.0.0", "the binding references " + reference.Name + " of .NET 4");
        Equal(binding.GetName().Version.ToString(), Environment.GetEnvironmentVariable("KELBRA_VERSION") + ".0",
              "the assembly version");
    }

    private static void Library()
    {
        Equal(Encoder.LibraryVersion, "Kelmut-V9-20250105", "GetDLLVersion");
        Equal(NativeMethods.kelTest(), Results.TestValue, "kelTest (cdecl)");
        var hex = new byte[2 * 3 + 1];
        Equal((int)NativeMethods.hex_a(new byte[] { 0x00, 0xAB, 0x7F }, hex, 3), 1, "hex_a");
        Equal(System.Text.Encoding.ASCII.GetString(hex, 0, 6), "00AB7F", "hex_a's text");
    }

    // Every kind on the D12C encoder: the image the builder returned is the one the card holds.
    private static void EveryKind(Encoder encoder)
    {
        var kinds = new List<KeyValuePair<string, Func<string>>>
        {
            Kind("guest", () => encoder.GuestCard(Header, Begin, End, "0102-0304")),
            Kind("guest 1", () => encoder.GuestCard1(Header, Begin, End, "01020304", true, 3)),
            Kind("guest 2", () => encoder.GuestCard2(Header, Begin, End, "01020304")),
            Kind("check-out", () => encoder.CheckOutCard(Header, Begin)),
            Kind("group", () => encoder.GroupCard(Header, Begin, HalfPastEight, End, 5)),
            Kind("emergency", () => encoder.EmergencyCard(Header, Begin, HalfPastEight, End)),
            Kind("master", () => encoder.MasterCard(Header, Begin, HalfPastEight, End, 7)),
            Kind("building", () => encoder.BuildingCard(Header, Begin, HalfPastEight, End, 1)),
            Kind("floor", () => encoder.FloorCard(Header, Begin, HalfPastEight, End, 1, 3)),
            Kind("record", () => encoder.RecordCard(Header, 0x11, Begin)),
            Kind("room set", () => encoder.RoomSetCard(Header, Begin, "0103-0005", 3)),
            Kind("time set", () => encoder.TimeSetCard(Header, 2, Begin)),
            Kind("limit", () => encoder.LimitCard(Header, Begin, new byte[] { 0x57, 0x58, 0x59, 0x50 })),
            Kind("group set", () => encoder.GroupSetCard(Header, Begin, 0x11, 0x22)),
            Kind("reset", () => encoder.ResetCard(Header, Begin, 0x11, 0x22)),
            Kind("close", () => encoder.CloseCard(Header, Begin)),
            Kind("erase", () => encoder.EraseCard(0x341678)),
        };
        foreach (var kind in kinds)
        {
            string image = kind.Value();
            Equal(image.Length, 40, kind.Key + ": the image's hex text");
            CardData read = encoder.ReadCard();
            Equal(read.ReadStatus, 1, kind.Key + ": the card was read");
            Equal(read.ImageHex, image, kind.Key + ": the card holds the image written");
            Equal(read.Kind, image[18], kind.Key + ": GetCardTypeByCardDataStr names its kind code");
        }
    }

    private static KeyValuePair<string, Func<string>> Kind(string name, Func<string> issue)
    {
        return new KeyValuePair<string, Func<string>>(name, issue);
    }

    private static void GuestReadBack(Encoder encoder)
    {
        string image = encoder.GuestCard(Header, Begin, End, "0102-0304");
        Equal(image, "C9341678048382017765067B9E1CFDFBCCCCCCCC", encoder.Kind + ": the guest card's image");
        CardData read = encoder.ReadCard();
        Equal(read.Kind, '6', encoder.Kind + ": a guest card");
        Equal(read.GuestLock, "01020304", encoder.Kind + ": its lock number");
        Equal(read.GuestBegin, Begin, encoder.Kind + ": its begin as a DateTime");
        Equal(read.GuestEnd, End, encoder.Kind + ": its end as a DateTime");

        // The raw declaration, with the fixed-position text the C function reads.
        var hex = new byte[Sizes.CardHex];
        Equal(NativeMethods.GuestCard((int)encoder.Kind, 0x341678, 5, 0x77, 0, 0, "2506151430", "2612312359", "01020304", hex),
              0, "NativeMethods.GuestCard");
        Equal(System.Text.Encoding.ASCII.GetString(hex, 0, 40), image, "the raw call writes the same image");
    }

    private static void Refusals(Encoder encoder)
    {
        string before = encoder.ReadCard().ImageHex;
        var e = Throws<InvalidArgumentException>(() => encoder.GuestCard(new CardHeader(0xC000, 5, 0x77), Begin, End, "01020304"),
                                                 "a site code with bit 14 set");
        Expect(e != null && e.Result == Results.InvalidArgument && e.Sentence.Contains("bits 14 and 15"), "the refusal says why");
        Throws<InvalidArgumentException>(() => encoder.GuestCard(Header, Begin, new DateTime(2040, 1, 1), "01020304"),
                                         "an end in 2040 (the card keeps 2024 to 2039)");
        Throws<InvalidArgumentException>(() => encoder.GuestCard(Header, Begin, End, "2000-0000"), "lock field 20");
        Throws<InvalidArgumentException>(() => encoder.GroupCard(Header, Begin, new TimeSpan(8, 35, 0), End, 5),
                                         "a time of day off the ten-minute steps");
        Equal(encoder.ReadCard().ImageHex, before, "nothing refused reached the card");

        Emulator.kelbra_emulator_remove_card((int)encoder.Kind);
        CardData none = encoder.ReadCard();
        Equal(none.ReadStatus, 0, "without a card the read status is 0");
        var bad = Throws<KelbraException>(() => { var unused = none.GuestLock; }, "decoding the data of no card");
        Expect(bad != null && bad.Result == Results.BadStatus, "the decoder's result is carried: " + (bad == null ? "" : bad.Message));
        var stale = Throws<KelbraException>(() => { var unused = new CardData("AAE401C9341678048382017765067BFF1CFDFBCC").GuestBegin; },
                                            "a begin time that is no date");
        Expect(stale != null && stale.Sentence.Contains("2506151563"), "the sentence names the text the card holds");
    }

    private static void Records(Encoder encoder)
    {
        foreach (byte minute in new byte[] { 0x9E, 0x9F, 0xA0 })
        {
            var record = new byte[37];
            new byte[] { 0, 1, 2, 3, 0x06, 0x7B, minute, 0x17 }.CopyTo(record, 0);
            Equal(Emulator.kelbra_emulator_add_record((int)encoder.Kind, record), 0, "a record queued");
        }
        IList<OpeningRecord> records = encoder.ReadRecords();
        Equal(records.Count, 3, "three records downloaded");
        for (int i = 0; i < records.Count; ++i)
        {
            Equal(records[i].Sequence, i, "record " + i + "'s sequence");
            Equal(records[i].Time, new DateTime(2025, 6, 15, 14, 30 + i, 46), "record " + i + "'s time, to the second");
        }
        Equal(encoder.ReadRecords().Count, 0, "a second download finds none");
    }

    private static int Main()
    {
        string state = Path.Combine(Path.GetTempPath(), "kelbra-dotnet-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(state);
        Environment.SetEnvironmentVariable("KELBRA_EMULATOR_DIR", state);
        try
        {
            Target();
            Library();
            var d12c = new Encoder(EncoderKind.D12C);
            Equal(Emulator.kelbra_emulator_reset(1), 0, "the emulated D12C reset");
            d12c.Open();
            EveryKind(d12c);
            GuestReadBack(d12c);
            Records(d12c);
            Refusals(d12c);
            var d12 = new Encoder(EncoderKind.D12);
            Equal(Emulator.kelbra_emulator_reset(0), 0, "the emulated D12 reset");
            GuestReadBack(d12);
        }
        catch (Exception e)
        {
            Expect(false, "unexpected " + e);
        }
        finally
        {
            Directory.Delete(state, true);
        }
        Console.WriteLine((failures == 0 ? "passed: " : "FAILED: ") + checks + " checks, " + failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
