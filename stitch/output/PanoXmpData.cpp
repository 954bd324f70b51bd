// The XMP packet of the panorama JPEGs: the GPano properties that panorama
// viewers look for, the document and instance ids and the capture's date.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "stitch/output/PanoMetadata.h"

#ifndef LUMISK_MAKER_WEB_HOST
#define LUMISK_MAKER_WEB_HOST "maker.example"
#endif

namespace {

constexpr char kXmpIdentifier[] = "http://ns.adobe.com/xap/1.0/";  // followed by its zero byte
constexpr char kTrailer[] = "<?xpacket end=\"w\"?>";
// Length of a date such as 2001-02-03T04:05:06+08:00.
constexpr int kDateChars = 25;
// Eight groups of four hexadecimal digits, without separators.
constexpr int kDocumentIdChars = 32;
// The 8 characters of the xmp.iid: prefix and 36 of a hyphenated id.
constexpr int kInstanceIdChars = 44;

// Appends text and remembers where values start.
class PacketText {
public:
  explicit PacketText(std::vector<uint8_t>& out) : out_(out) {}
  void Add(const std::string& text) { out_.insert(out_.end(), text.begin(), text.end()); }
  // Appends name="value" behind a blank; the value's position goes to at.
  void Attribute(const char* name, const std::string& value, int* at = nullptr) {
    Add(std::string(" ") + name + "=\"");
    // Taken after the opening quote, so it points at the first character of the value. It counts
    // from the start of the vector, which already holds the segment header, and so can be used
    // directly as an offset into the finished packet.
    if (at) *at = static_cast<int>(out_.size());
    Add(value + "\"");
  }

private:
  std::vector<uint8_t>& out_;
};

}  // namespace

const char* MakerWebHost() { return LUMISK_MAKER_WEB_HOST; }

XmpTemplate BuildXmpTemplate(const std::string& webHost) {
  XmpTemplate t{};
  std::vector<uint8_t>& b = t.bytes;
  // APP1 marker and big-endian segment length. The length counts its own two bytes but not the
  // marker: 3689 - 2 = 3687, stored as 0x0E 0x67.
  b = {0xFF, 0xE1, static_cast<uint8_t>((kXmpBytes - 2) >> 8), static_cast<uint8_t>(kXmpBytes - 2)};
  // sizeof takes in the terminating zero, which is part of the identifier.
  b.insert(b.end(), kXmpIdentifier, kXmpIdentifier + sizeof kXmpIdentifier);

  // The host is cut where the packet would no longer fit.
  const std::string host = webHost.substr(0, 1000);
  // Placeholders have the exact length of the values patched in later. A different length would
  // shift the text behind them and leave the recorded positions wrong.
  const std::string date(kDateChars, '0');
  const std::string documentId(kDocumentIdChars, '0');
  const std::string instanceId = "xmp.iid:" + std::string(kInstanceIdChars - 8, '0');
  PacketText p(b);
  p.Add("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>");
  p.Add(" <x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 5.6-c145 79.163499, "
        "2018/08/13-16:40:22        \">");
  p.Add(" <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">");
  p.Add(" <rdf:Description");
  p.Attribute("rdf:about", "");
  p.Attribute("xmlns:GPano", "http://ns.google.com/photos/1.0/panorama/");
  p.Attribute("xmlns:xmpMM", "http://ns.adobe.com/xap/1.0/mm/");
  p.Attribute("xmlns:stEvt", "http://ns.adobe.com/xap/1.0/sType/ResourceEvent#");
  p.Attribute("xmlns:dc", "http://purl.org/dc/elements/1.1/");
  p.Attribute("xmlns:photoshop", "http://ns.adobe.com/photoshop/1.0/");
  p.Attribute("xmlns:xmp", "http://ns.adobe.com/xap/1.0/");
  p.Attribute("GPano:ProjectionType", "equirectangular");
  p.Attribute("GPano:UsePanoramaViewer", "True");
  p.Attribute("GPano:CroppedAreaImageWidthPixels", "16384");
  p.Attribute("GPano:CroppedAreaImageHeightPixels", "8192");
  p.Attribute("GPano:FullPanoWidthPixels", "16384");
  p.Attribute("GPano:FullPanoHeightPixels", "8192");
  p.Attribute("GPano:CroppedAreaLeftPixels", "0");
  p.Attribute("GPano:CroppedAreaTopPixels", "0");
  p.Attribute("GPano:StitchingSoftware", "Torvan Kestrio (" + host + ")");
  p.Attribute("xmpMM:DocumentID", documentId, &t.documentId);
  p.Attribute("xmpMM:InstanceID", instanceId, &t.instanceId);
  p.Attribute("xmpMM:OriginalDocumentID", documentId, &t.originalDocumentId);
  p.Attribute("dc:format", "image/jpeg");
  p.Attribute("photoshop:ColorMode", "3");
  p.Attribute("photoshop:ICCProfile", "");
  p.Attribute("xmp:CreateDate", date, &t.createDate);
  p.Attribute("xmp:ModifyDate", date, &t.modifyDate);
  p.Attribute("xmp:MetadataDate", date, &t.metadataDate);
  p.Add("> <xmpMM:History> <rdf:Seq> <rdf:li");
  p.Attribute("stEvt:action", "saved");
  p.Attribute("stEvt:instanceID", instanceId, &t.eventInstanceId);
  p.Attribute("stEvt:when", date, &t.eventWhen);
  p.Attribute("stEvt:softwareAgent", "Torvan Kestrio 1.0(" + host + ")");
  p.Attribute("stEvt:changed", "/");
  p.Add("/> </rdf:Seq> </xmpMM:History> </rdf:Description> </rdf:RDF> </x:xmpmeta>");
  const size_t trailer = sizeof kTrailer - 1;
  // Blanks fill the space up to the trailer, so the segment has the same size for a short or a
  // long host and matches the length written at its start.
  b.resize(kXmpBytes - trailer, ' ');
  // The trailer goes in without its terminating zero and ends exactly at kXmpBytes.
  b.insert(b.end(), kTrailer, kTrailer + trailer);
  return t;
}

// Patches dates and ids into a copy of the template and hands out the finished packet; out is
// touched only by the last copy.
int CreatePanoXmpData(uint8_t* out, unsigned capacity, const TagRawImageInfo& h) {
  if (!out || capacity < static_cast<unsigned>(kXmpBytes)) return -1;
  // Built on the first call that gets this far and shared by later ones, so it must stay
  // unchanged; the values go into the copy below.
  static const XmpTemplate templ = BuildXmpTemplate(MakerWebHost());
  std::vector<uint8_t> packet = templ.bytes;

  char text[128];
  // The minimum field widths guarantee at least 25 characters. A wider number makes the text
  // longer, and the copy below then takes only the first 25, so the closing quote in the packet is
  // never overwritten.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d+08:00", h.shootDateYear, h.shootDateMon,
                h.shootDateDay, h.shootTimeHour, h.shootTimeMin, h.shootTimeSec);
  for (int at : {templ.createDate, templ.modifyDate, templ.metadataDate, templ.eventWhen})
    std::memcpy(packet.data() + at, text, kDateChars);

  // Ids from a generator of this call's own, seeded from the system.
  std::random_device seed;
  std::mt19937 random(seed());
  unsigned v[16];
  // Sixteen bits each, so every value prints as exactly four hexadecimal digits and the ids keep
  // their fixed lengths.
  for (unsigned& x : v) x = random() & 0xFFFF;
  std::snprintf(text, sizeof text, "%04X%04X%04X%04X%04X%04X%04X%04X", v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                v[7]);
  // The document and its original share one id, made from the first eight values.
  for (int at : {templ.documentId, templ.originalDocumentId})
    std::memcpy(packet.data() + at, text, kDocumentIdChars);
  // The other eight values form groups of 8, 4, 4, 4 and 12 digits, in lower case.
  std::snprintf(text, sizeof text, "xmp.iid:%04x%04x-%04x-%04x-%04x-%04x%04x%04x", v[8], v[9], v[10], v[11], v[12],
                v[13], v[14], v[15]);
  // The history entry names the same instance as the packet itself, so both places get the same
  // text.
  for (int at : {templ.instanceId, templ.eventInstanceId})
    std::memcpy(packet.data() + at, text, kInstanceIdChars);

  std::memcpy(out, packet.data(), packet.size());
  return kXmpBytes;
}
