/*
 * vlImageIO.h - public C interface of the image file library libvlImageIO.
 *
 * Reads and writes the image files that the editor and the substitute host
 * work on, as host-layout RGB rows. Plain C, no third-party header.
 *
 * Formats: TIFF, PNG and JPEG (through OpenImageIO) in the 64-bit build; in a
 * build without OpenImageIO (the 32-bit build) binary PPM only ("P6", maxval
 * 255 or 65535). The format of a save is the one of the path's extension.
 *
 * Errors: both functions report every failure by raising a C string, i.e.
 * a C++ `throw (const char*)text` that the caller catches as `const char*`.
 * The text is a complete sentence naming the file and the cause; it stays
 * valid until the next call of either function on the same thread. No other
 * exception leaves these functions. C callers must therefore wrap the calls
 * in C++.
 */
#ifndef VLIMAGEIO_H
#define VLIMAGEIO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VLIIO_API __attribute__((visibility("default")))
#else
#define VLIIO_API
#endif

/* Four padding bytes after a pointer in 32-bit builds, so that the record has
 * the same 56-byte layout (every offset identical) in both builds. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define VLIIO_PTR_PAD(name) uint32_t name;
#else
#define VLIIO_PTR_PAD(name)
#endif

/* The image record exchanged with the library. 56 bytes, little-endian,
 * identical offsets in 64-bit and 32-bit builds:
 *   0 data8, 8 data16, 16 rowBytes, 20 width, 24 height, 28 dropped,
 *   32 icc, 40 iccSize, 48 bitsPerChannel; bytes 44 and 52 are not used. */
typedef struct ImageIoRecord {
  uint8_t* data8;          /* 8-bit RGB rows, 3 bytes a pixel (bitsPerChannel 8) */
  VLIIO_PTR_PAD(pad0)
  uint16_t* data16;        /* 16-bit RGB rows, 3 samples a pixel, 0..32768 */
  VLIIO_PTR_PAD(pad1)
  int32_t rowBytes;        /* bytes between the starts of two rows */
  int32_t width;           /* columns */
  int32_t height;          /* rows */
  int32_t dropped;         /* what a save cannot write back: VLIIO_DROPS_* bits;
                              VLIIO_HAS_* bits */
  uint8_t* icc;            /* ICC profile bytes, or null */
  VLIIO_PTR_PAD(pad2)
  int32_t iccSize;         /* profile size in bytes; 0 or less: no profile */
  int32_t unused44;
  int32_t bitsPerChannel;  /* 8 selects data8; any other value data16 */
  int32_t unused52;
} ImageIoRecord;

#ifdef __cplusplus
static_assert(sizeof(ImageIoRecord) == 56, "ImageIoRecord is 56 bytes");
static_assert(offsetof(ImageIoRecord, data8) == 0, "data8 at 0");
static_assert(offsetof(ImageIoRecord, data16) == 8, "data16 at 8");
static_assert(offsetof(ImageIoRecord, rowBytes) == 16, "rowBytes at 16");
static_assert(offsetof(ImageIoRecord, width) == 20, "width at 20");
static_assert(offsetof(ImageIoRecord, height) == 24, "height at 24");
static_assert(offsetof(ImageIoRecord, dropped) == 28, "dropped at 28");
static_assert(offsetof(ImageIoRecord, icc) == 32, "icc at 32");
static_assert(offsetof(ImageIoRecord, iccSize) == 40, "iccSize at 40");
static_assert(offsetof(ImageIoRecord, bitsPerChannel) == 48, "bitsPerChannel at 48");
#endif

/* Bits of ImageIoRecord.dropped: parts of the loaded file that the record
 * does not carry, so that a save of it writes less than the file held. */
#define VLIIO_DROPS_PAGES 1u    /* pages after the first (or reduced-size levels) */
#define VLIIO_DROPS_DEPTH 2u    /* floating-point or 32-bit samples, kept as 16 bits */
#define VLIIO_DROPS_CHANNELS 4u /* channels besides RGB (or gray) and one alpha */
/* Not a loss of the load: the image has an alpha channel, which the library
 * keeps for a save to TIFF or PNG; a JPEG or PPM save cannot hold it. */
#define VLIIO_HAS_ALPHA 8u
/* What VLIIO_DROPS_DEPTH stands for, set beside it: the samples are
 * floating-point, and with VLIIO_DROPS_HALF too, 16-bit floating-point
 * ("half-floats"); VLIIO_DROPS_DEPTH alone is integers of more than 16 bits. */
#define VLIIO_DROPS_FLOAT 16u
#define VLIIO_DROPS_HALF 32u
/* Not losses of the load either: metadata that some formats cannot hold,
 * so that a caller writing another format can say what it leaves out. A
 * same-format save keeps each of them. */
/* IPTC of a JPEG or TIFF: a PNG cannot hold it. */
#define VLIIO_HAS_IPTC 64u
/* A PNG's text chunks besides the comment and the metadata ones: kept only
 * in a PNG. */
#define VLIIO_HAS_PNG_TEXT 128u
/* An EXIF thumbnail: a TIFF cannot hold it. */
#define VLIIO_HAS_THUMBNAIL 256u
/* A comment (JPEG COM, PNG "Comment"): a TIFF cannot hold it. */
#define VLIIO_HAS_COMMENT 512u
/* Any EXIF, IPTC, XMP, comment or PNG text chunk: a PPM holds none. */
#define VLIIO_HAS_METADATA 1024u
/* Photoshop image resources besides the IPTC (a JPEG's APP13, a TIFF's tag
 * 34377: resolution, clipping paths and the like): a PNG cannot hold them. */
#define VLIIO_HAS_PHOTOSHOP 2048u

/* Flag of vlImageLoad: refuse a file that a save could not write back whole
 * (any VLIIO_DROPS_* condition), for a caller that writes over the file. */
#define VLIIO_LOAD_WHOLE 1
/* Flag of vlImageLoad: the picture as it is shown. A photograph stored
 * turned or mirrored (EXIF Orientation 2 to 8: a JPEG's or PNG's EXIF, a
 * TIFF's Orientation tag) is turned upright in the record, as viewers show
 * it: for Orientation 5 to 8 (portraits from a phone: 6 and 8) width and
 * height swap and rowBytes is that of the upright rows. A vlImageSave of
 * the buffer turns it back to the file's stored layout and keeps the
 * Orientation tag, so the file written is shown as the file read was; a
 * PPM, which holds no orientation, gets the picture upright. Without the
 * flag the record holds the rows as stored. */
#define VLIIO_LOAD_UPRIGHT 2

/* Flag of vlImageSave: write nothing, only raise what a save of the record
 * to that path would raise: its extension, the format's limits on the
 * image's size, the profile and the metadata the format cannot hold (not
 * the folder, nor the disk). For a caller that saves only after long work. */
#define VLIIO_SAVE_CHECK 1
/* Flag of vlImageSave and vlImageEncode: a buffer that vlImageLoad filled
 * is saved only in the format of the file it was read from (recognised by
 * its contents), for a caller that writes the file back over itself: a
 * PNG named .jpg would otherwise come back as a JPEG. A mismatch raises a
 * text naming both formats. A buffer not from vlImageLoad passes. */
#define VLIIO_SAVE_SAME_FORMAT 2

/* Loads the image file `path` into `record`.
 *
 * The caller zeroes the record before the first load. On success the record
 * holds: width, height, bitsPerChannel (8 for files of up to 8 bits per
 * channel, 16 otherwise), the matching buffer (data8 or data16, the other
 * null) with rowBytes = 3 x width (x 2 for 16 bits), the file's embedded
 * ICC profile in icc / iccSize (null / 0 when the file has none), and in
 * `dropped` what the record leaves out (VLIIO_DROPS_* bits) and
 * VLIIO_HAS_ALPHA when the image has an alpha channel. Gray images
 * become RGB (R = G = B), and a save writes them gray again (see
 * vlImageSave); 16-bit file samples 0..65535 map to 0..32768; deeper samples
 * become 16-bit; of several pages the first is read. Floating-point samples
 * are read when every value lies in 0..1 (mapped to 0..65535 in the file
 * range); a file with a value outside it (or not a number), and one with
 * signed-integer samples, is refused rather than clipped. A TIFF tag that
 * the TIFF standard gives a default (BitsPerSample 1, SamplesPerPixel 1,
 * Compression none, FillOrder 1, PlanarConfiguration 1, SampleFormat
 * unsigned) is read with that default when the file leaves it out; a TIFF
 * without PhotometricInterpretation, which has none, is refused. A
 * BigTIFF's metadata is read as a classic TIFF's: the tags of its first
 * directory and of its EXIF, GPS and interoperability directories, each
 * LONG8 value as a LONG; a tag that cannot be carried so (a value above 32
 * bits, one outside the file) or a directory that cannot be read is left
 * out with a warning line naming it, and a BigTIFF whose first directory or
 * Orientation tag cannot be read is refused. A save writes a TIFF as a
 * classic TIFF.
 *
 * Files are recognised by their contents: TIFF, PNG, JPEG and PNM (binary
 * PPM only in a build without OpenImageIO). Only RGB and gray images are
 * read: CMYK, Lab and other colour models are refused. An embedded profile
 * that is damaged (offsets outside it, unusable by Little CMS) or that does
 * not describe RGB or gray colours is left out, with one warning line on
 * standard error; the image then has no profile (it is shown as sRGB). So
 * is a gray profile beside RGB pixels, in every format; a gray image's gray
 * profile becomes, in the record, an RGB profile that shows the same grays
 * (the library keeps the file's own for a save). A PNG's iCCP
 * profile is taken even beside an sRGB chunk. Each metadata block (EXIF,
 * IPTC, XMP, comment; a PNG's eXIf apart from its text chunks) is read on
 * its own: one that cannot be read is left out with a warning line naming
 * just it, and the others are kept (a PNG's unreadable eXIf chunk, and
 * each text chunk whose text cannot be read, still go whole into a PNG
 * save, which the warning says); of a damaged IPTC block
 * the datasets before the damage are kept, and EXIF tags whose values lie
 * outside a block cut short are left out rather than kept empty (a
 * thumbnail whose image lies outside it with its directory, and named, so
 * no VLIIO_HAS_THUMBNAIL); what
 * cannot be read of a damaged EXIF block (a directory of 65535 entries, a
 * tag of an impossible size) is named in a warning line. Photoshop
 * resources that cannot be read (a resource running past the block, one
 * without its signature; bytes after the last resource are no damage) are
 * named in a warning and kept as they were for a JPEG or TIFF save. A
 * TIFF's IPTC tag and the IPTC resource of its Photoshop resources are read
 * each on its own: the copy that reads whole and holds the most is the
 * IPTC (a whole one over a damaged one or one cut short after its first
 * datasets, else the one with more datasets, the tag on a tie), a save
 * writes it in both places, and a warning names each copy found damaged or
 * cut short. A
 * TIFF's pages after the first are no EXIF thumbnail: no save carries them.
 * `dropped`
 * also holds the VLIIO_HAS_* bits of the metadata some formats cannot hold.
 *
 * Ownership: the pixel buffer and the profile belong to the library and stay
 * valid until the process ends or until the same record is passed to
 * vlImageLoad again, which releases the buffers it still holds from an
 * earlier load. The caller may edit the pixels in place. The library also
 * keeps what the record cannot carry (alpha channel, metadata, file format
 * details) for a later vlImageSave of the same buffer.
 *
 * `argv` is not used (pass the program's argument vector or null). `flags`:
 * 0, or VLIIO_LOAD_WHOLE and/or VLIIO_LOAD_UPRIGHT.
 *
 * Result: 0 on success. Failures (null path or record, a path that names
 * no regular file: "not a regular file" for a folder, FIFO or device;
 * an empty file: "the file is empty"; unreadable, truncated or corrupt file, unsupported format or colour
 * model, a header claiming more pixels than the file can hold, out of
 * memory, and with VLIIO_LOAD_WHOLE a file a save cannot write back whole)
 * raise a C string. */
VLIIO_API int vlImageLoad(const char* path, ImageIoRecord* record, char** argv, int flags);

/* Saves `record` to `path` in the format of the path's extension (.tif,
 * .tiff, .png, .jpg, .jpeg, .ppm, .pnm; .ppm and .pnm only in a build
 * without OpenImageIO); any other extension is refused.
 *
 * Reads bitsPerChannel, the selected buffer, rowBytes, width, height and the
 * profile; 16-bit samples 0..32768 map to 0..65535 so that every host value
 * reads back unchanged (values above 32768 are written as 32768). The profile
 * of the record is embedded (when the format can hold one), and the encoded
 * file is checked to hold it byte for byte before it replaces anything. When
 * the buffer comes from vlImageLoad, the source's metadata and alpha channel
 * are written too; a PNG source's gAMA, cHRM, sRGB and oFFs chunks as they
 * were read (an sRGB chunk gives way to an embedded profile). Metadata:
 * EXIF, IPTC, XMP and a JPEG's comment come back in their own places when
 * the format stays, a PNG's text, eXIf, tIME and pHYs chunks whole; another
 * format gets what it holds (EXIF, the orientation with it, everywhere, its
 * thumbnail not in a TIFF; IPTC in JPEG and TIFF; XMP everywhere; a comment
 * in JPEG and PNG, each of several comments, an empty one too, as its own
 * JPEG comment marker or PNG "Comment" text; a PNG's compressed ones too).
 * The print resolution stays what it was in every format, across and down
 * each on its own: a JPEG's JFIF units and density (else its EXIF's), a
 * PNG's pHYs (the nearest whole pixels per metre; 300 dpi is 11811, 72 dpi
 * 2835), a TIFF's resolution tags, and the EXIF's tags where it has them;
 * a JPEG saved from a JPEG without a JFIF header gets none either. Nothing
 * the source lacked is added: a file without metadata gets no date, orientation or EXIF
 * segment of the writer's own. A
 * TIFF's white point and primaries come back in a TIFF (in the EXIF of the
 * others). The XMP packet is written byte for byte as it
 * was read; one larger than a JPEG segment goes into a JPEG without its
 * padding (the white space before its trailer) when that makes it fit, else
 * as extended XMP (the main packet naming the MD5 GUID of the extension,
 * which follows in APP1 extension segments; both packets made anew with the
 * source's toolkit attribute), and a JPEG's extended XMP is kept in every
 * output (joined into the one packet of a PNG or TIFF). Every comment marker
 * of a JPEG comes back in a JPEG; the Photoshop resources of a JPEG's APP13
 * (or a TIFF's tag 34377) go into a JPEG's APP13 and a TIFF's tag 34377 with
 * the IPTC written in their IPTC resource (byte for byte when it is the IPTC
 * they held; a block that cannot be read as it was); a PNG cannot hold
 * resources besides the IPTC (VLIIO_HAS_PHOTOSHOP). A JPEG segment holds
 * 65533 bytes after its length: an XMP packet of up to 65504 bytes, a
 * comment of up to 65533 in one marker (a longer one in as many as it
 * needs, which a warning line names). A comment goes into a PNG as UTF-8
 * in an iTXt chunk when it is UTF-8, else as it stands in a tEXt chunk
 * (Latin-1), or, holding bytes 0x80 to 0x9F, converted from Windows-1252
 * into an iTXt chunk. EXIF of any size goes into a PNG's
 * eXIf chunk and a TIFF; a JPEG's EXIF segment holds 65527 bytes of it. A
 * JPEG's EXIF that a save leaves as it was is written byte for byte; EXIF
 * too large loses the fewest of its largest pieces (a tag, or the thumbnail
 * with its directory), named in one warning line on standard error ("the
 * EXIF tag Exif.Photo.MakerNote (200000 bytes) is left out ...", "the EXIF
 * thumbnail (58192 bytes) is left out ..."). Metadata never stops a save. A JPEG loaded from a colour JPEG is
 * written with that file's quantisation tables and sampling factors; one loaded from a gray JPEG at its
 * quality (estimated from its table); other images at quality 95. A PPM holds no profile and no alpha: the
 * pixels of an image with a profile are converted to sRGB (relative colorimetric, black point compensation)
 * and the alpha channel is left out. A PNG holds a profile of up to 16 MiB.
 *
 * A buffer loaded with VLIIO_LOAD_UPRIGHT from a file stored turned goes
 * back to that file's stored layout in a TIFF, PNG or JPEG, beside the
 * Orientation tag the metadata keeps; into a PPM it is written upright.
 *
 * A buffer loaded from a gray file is written as gray (one channel, two
 * with alpha) with the file's own gray profile byte for byte, as long as
 * the record still carries the profile the load lent: each pixel becomes
 * its luminance 0.299 R + 0.587 G + 0.114 B (in the file's range, rounded
 * to nearest), so R = G = B gives that gray back unchanged. With another
 * profile in the record, and in a PPM, the pixels are written as RGB.
 *
 * The whole file is encoded in memory, then written to a new temporary file
 * in the target's folder (created exclusively, never through a link, mode
 * 0600 until it is complete) which then replaces the target in one rename,
 * so a failed save leaves an existing file untouched and no other file is
 * made in the folder. Before the rename the new file gets the permission
 * bits of the file it replaces, whoever owned it (without set-user-ID,
 * set-group-ID and sticky; a new file 0666 less the umask), its access ACL
 * and user.* attributes, its group where the user may give it that group
 * (where not, no more group permission than others have) and its owner
 * where the process may (root; else the file becomes the user's). An ACL
 * the new file cannot take is said in a warning on standard error, the bits
 * then giving no one more than it did. A link at `path` is replaced, not
 * written through. The record is not changed.
 *
 * `flags`: 0, or VLIIO_SAVE_CHECK (nothing is written) and/or
 * VLIIO_SAVE_SAME_FORMAT.
 *
 * Result: 0 on success. Failures (null path or record, bad sizes or null
 * buffer, unknown extension, an image larger than the format holds (a JPEG
 * 65500 pixels a side, a PNG 1000000), a profile the format cannot hold or
 * that does not come out whole, folder not writable, write error) raise a C
 * string; metadata that does not fit is left out with a warning instead. */
VLIIO_API int vlImageSave(const char* path, const ImageIoRecord* record, int flags);

/* Encodes `record` as vlImageSave would save it to a file named `name` (its
 * extension chooses the format; the metadata, alpha and stored orientation
 * of the load come back the same way) and writes the whole encoded file to
 * the open file descriptor `fd`, from its current offset. Nothing else is
 * made, renamed or changed: the caller makes the file (a new one beside the
 * file it replaces), gives it its permission bits and renames it, as
 * exchange/userfile.h does for vlhost and the editor. `name` names the file
 * in the messages; the file it names is not touched.
 *
 * `flags`: 0 or VLIIO_SAVE_SAME_FORMAT.
 *
 * Result: 0 on success. Failures (null name or record, a negative fd, what
 * vlImageSave raises for the record and the extension, a write error)
 * raise a C string "Cannot save image file "NAME": CAUSE."; fd may then
 * hold part of the file. */
VLIIO_API int vlImageEncode(int fd, const char* name, const ImageIoRecord* record, int flags);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VLIMAGEIO_H */
