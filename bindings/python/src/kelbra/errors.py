"""Results of the library and the exceptions that carry them."""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from .values import CardImage, EncoderKind

# The library's own results (kelbra.h). Any other non-zero result of a device
# operation is the driver's, passed through unchanged.
OK = 0
INVALID_ARGUMENT = -87
CARD_NOT_READ = -1
BAD_STATUS = 1
NOT_GUEST_CARD = 3
TEST_VALUE = 2011


class KelbraError(Exception):
    """A call that did not return 0. result is what the library returned,
    sentence says what it means."""

    def __init__(self, result: int, sentence: str, image: Optional["CardImage"] = None):
        super().__init__(f"{sentence} (result {result})")
        self.result = result
        self.sentence = sentence
        # A card builder writes the image's hex text before it sends the card,
        # so a failed write still tells which image it was.
        self.image = image


class InvalidArgument(KelbraError, ValueError):
    """An argument was refused before any driver was called: by the library,
    or already by this binding (a value out of the range the card keeps, which
    the library would cut or misread); the sentence names the accepted range."""


class CardNotRead(KelbraError):
    """The encoder answered, but the card was not read (read status not 0x01)."""


class BadCardData(KelbraError):
    """A decoder was given a card data string of a card that was not read."""


class NotGuestCard(KelbraError):
    """A guest decoder was given the data of another card kind."""


class DriverError(KelbraError):
    """The encoder's driver returned a non-zero result."""

    def __init__(self, result: int, sentence: str, encoder: "EncoderKind", image: Optional["CardImage"] = None):
        super().__init__(result, sentence, image)
        self.encoder = encoder


class EmulatorError(Exception):
    """A control of the emulated encoder failed; result is one of
    kelbra/emulator.h, sentence the emulator's own text for it."""

    def __init__(self, result: int, sentence: str):
        super().__init__(f"{sentence} (result {result})")
        self.result = result
        self.sentence = sentence


_DECODER_ERRORS = {
    BAD_STATUS: (BadCardData, "The card data string is not that of a card read successfully, or it is too short."),
    NOT_GUEST_CARD: (NotGuestCard, "The card data string holds another kind of card than a guest card."),
}


def _driver_sentence(result: int, encoder: "EncoderKind") -> str:
    sentence = f"The {encoder.name} encoder's driver failed."
    try:
        from . import emulator

        text = emulator.result_text(result)
    except OSError:  # no emulator here: some other driver, whose results we cannot name
        return sentence
    return sentence if text == "unknown result" else f"{sentence} If it is the emulated encoder: {text}."


def device_error(result: int, encoder: "EncoderKind", image: Optional["CardImage"] = None) -> KelbraError:
    """The exception for a device operation's non-zero result."""
    if result == INVALID_ARGUMENT:
        return InvalidArgument(result, "The library refused an argument; nothing was sent to the encoder.", image)
    if result == CARD_NOT_READ:
        return CardNotRead(result, "The card on the encoder could not be read (read status other than 0x01).", image)
    return DriverError(result, _driver_sentence(result, encoder), encoder, image)


def decoder_error(result: int) -> KelbraError:
    """The exception for a decoder's non-zero result."""
    if result == INVALID_ARGUMENT:
        return InvalidArgument(result, "The library refused the text: it is shorter than its fixed length.")
    kind, sentence = _DECODER_ERRORS.get(result, (KelbraError, "The decoder returned an unexpected result."))
    return kind(result, sentence)
