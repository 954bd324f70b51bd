#include "apps/utilities/Drunmere.h"

#include <turbojpeg.h>

#include <QApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QSlider>
#include <QSpacerItem>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "apps/shared/UserDialogs.h"
#include "apps/shared/utilities/PanoFileReader.h"
#include "apps/utilities/BatchTable.h"
#include "apps/utilities/BgrJpeg.h"
#include "stitch/output/PanoMetadata.h"

namespace {

constexpr int kTile = 256;

void PutU32(uint8_t* at, uint32_t v) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<uint8_t>(v >> (8 * k));
}

}  // namespace

void Ui_DrunmereClass::setupUi(QMainWindow* window) {
  if (window->objectName().isEmpty()) window->setObjectName("DrunmereClass");
  window->resize(1366, 720);
  window->setWindowIcon(QIcon(":/utilities/drunmere.png"));
  centralWidget = new QWidget(window);
  centralWidget->setObjectName("centralWidget");
  auto* outer = new QVBoxLayout(centralWidget);
  outer->setSpacing(6);
  outer->setContentsMargins(11, 11, 11, 11);
  auto* inner = new QVBoxLayout();
  inner->setSpacing(6);
  tableWidget = new QTableWidget(centralWidget);
  tableWidget->setObjectName("tableWidget");
  inner->addWidget(tableWidget);
  auto* row = new QHBoxLayout();
  row->setSpacing(6);
  row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  selectButton = new QPushButton(centralWidget);
  selectButton->setObjectName("selectButton");
  row->addWidget(selectButton);
  processButton = new QPushButton(centralWidget);
  processButton->setObjectName("processButton");
  processButton->setEnabled(false);
  row->addWidget(processButton);
  qualityLabel = new QLabel(centralWidget);
  qualityLabel->setObjectName("qualityLabel");
  row->addWidget(qualityLabel);
  qualitySlider = new QSlider(Qt::Horizontal, centralWidget);
  qualitySlider->setObjectName("qualitySlider");
  qualitySlider->setMaximumWidth(200);
  qualitySlider->setRange(30, 100);
  qualitySlider->setSingleStep(5);
  qualitySlider->setPageStep(5);
  qualitySlider->setValue(85);
  row->addWidget(qualitySlider);
  row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  inner->addLayout(row);
  outer->addLayout(inner);
  window->setCentralWidget(centralWidget);
  retranslateUi(window);
}

void Ui_DrunmereClass::retranslateUi(QMainWindow* window) {
  window->setWindowTitle(QCoreApplication::translate("DrunmereClass", "Drunmere"));
  selectButton->setText(QCoreApplication::translate("DrunmereClass", "选择文件"));
  processButton->setText(QCoreApplication::translate("DrunmereClass", "开始处理"));
  qualityLabel->setText(QCoreApplication::translate("DrunmereClass", "    JPG压缩质量：85 "));
}

Drunmere::Drunmere(QWidget* parent, UserDialogs* d)
    : QMainWindow(parent), dialogs(d ? *d : UserDialogs::System()), tileBuf(new uint8_t[kTileBytes]) {
  ui.setupUi(this);
  connect(ui.selectButton, &QPushButton::clicked, this, &Drunmere::SelectFiles);
  connect(ui.processButton, &QPushButton::clicked, this, &Drunmere::StartProcess);
  connect(ui.qualitySlider, &QSlider::valueChanged, this, &Drunmere::QualityChanged);
  QualityChanged(ui.qualitySlider->value());
  batchtable::SetUp(*ui.tableWidget, tr("Input Files"), tr("Output Files"), tr("Conversion progress"));
}

Drunmere::~Drunmere() = default;

void Drunmere::QualityChanged(int quality) {
  ui.qualityLabel->setText(tr("    JPG quality: ") + QString::number(quality) + " ");
}

void Drunmere::SelectFiles() {
  const QStringList chosen = dialogs.OpenFiles(this, tr("Select pno Files (Support Multiple Selection)"), ".",
                                               tr("pno File(*.pno)"));
  if (chosen.isEmpty()) return;
  ui.tableWidget->setRowCount(0);
  for (const QString& path : chosen) batchtable::AddRow(*ui.tableWidget, path, path.left(path.size() - 4) + ".jpg", "%0");
  ui.processButton->setEnabled(ui.tableWidget->rowCount() > 0);
}

void Drunmere::StartProcess() {
  ui.processButton->setEnabled(false);
  ui.selectButton->setEnabled(false);
  ui.qualitySlider->setEnabled(false);
  for (int r = 0; r < ui.tableWidget->rowCount(); ++r) {
    const QString pno = ui.tableWidget->item(r, 0)->text();
    const QString jpg = ui.tableWidget->item(r, 1)->text();
    if (Unpack(pno, jpg)) {
      ui.tableWidget->item(r, 2)->setText("100%");
      QApplication::processEvents();
    } else {
      dialogs.Information(this, tr("File Conversion Error"), tr("File ") + jpg + tr(" Conversion Error:") + message);
    }
  }
  ui.qualitySlider->setEnabled(true);
  ui.selectButton->setEnabled(true);
}

bool Drunmere::Fail(const QString& text) {
  message = text;
  return false;
}

bool Drunmere::Unpack(const QString& pnoPath, const QString& jpgPath) {
  utilities::PanoFileReader reader;
  if (reader.OpenPanoFile(QFile::encodeName(pnoPath).constData()) != 0)
    return Fail(pnoPath + tr(": File Format Error"));
  const TagPanoramaFileInfo info = reader.GetPanoramaFileInfo();
  const int M = info.max_zoom_level;
  const int W = info.level_width[M], H = info.level_height[M];
  const int NC = info.level_columns[M], NR = info.level_rows[M];
  const size_t need = static_cast<size_t>(W) * 3 * H;
  if (bufSize < need) {
    bufSize = need;
    // The picture's buffer is also the encoder's output: room for its worst case.
    outCapacity = std::max<size_t>(need, bgrjpeg::EncodedBound(W, H, TJSAMP_444));
    imageBuf.reset(new uint8_t[outCapacity]);
    yuvBuf.reset(new uint8_t[std::max<size_t>(need, bgrjpeg::YuvBytes(W, H, TJSAMP_444))]);
  }

  for (int n = 0; n < NR; ++n)
    for (int i = 0; i < NC; ++i) {
      int32_t size = 0;
      std::unique_ptr<unsigned char[]> tile(reader.GetJpgDataBuf(&size, M, i, n));
      int w = kTile, h = kTile;
      if (!tile || size <= 0 || !LoadJPGBuf(tileBuf.get(), &w, &h, tile.get(), size, false))
        return Fail(pnoPath + tr(": File Format Error"));
      const int rows = std::min(H - kTile * n, kTile);
      const int cols = W - kTile * (i + 1) >= 0 ? kTile : W - kTile * i;
      for (int y = 0; y < rows; ++y)
        std::memcpy(imageBuf.get() + (static_cast<size_t>(kTile * n + y) * W + (W - kTile * i - cols)) * 3,
                    tileBuf.get() + (static_cast<size_t>(y) * kTile + (kTile - cols)) * 3,
                    static_cast<size_t>(cols) * 3);
    }

  const int quality = std::clamp(ui.qualitySlider->value(), 30, 100);
  const long size = SaveJPGBuf(imageBuf.get(), outCapacity, imageBuf.get(), yuvBuf.get(), W, H, quality, false);
  if (size <= 0) return Fail(pnoPath + tr(": Save Jpg Error"));
  const TagRawImageInfo header = reader.GetRawImageInfo();

  uint8_t exif[kExifBytesPlain];
  std::vector<uint8_t> xmp(kXmpBytes);
  CreateExifData(exif, sizeof exif, header, 1, W, H);
  CreateXmpData(xmp.data(), kXmpBytes, header);
  // Written whole under a temporary name, then renamed onto the target.
  QSaveFile out(jpgPath);
  const auto put = [&](const void* bytes, qint64 n) {
    return out.write(static_cast<const char*>(bytes), n) == n;
  };
  if (!out.open(QIODevice::WriteOnly) || !put(imageBuf.get(), 2) || !put(exif, sizeof exif) ||
      !put(xmp.data(), kXmpBytes) || !put(imageBuf.get() + 2, size - 2) || !out.commit())
    return Fail(tr("Write Jpg File Error: ") + jpgPath);
  return true;
}

bool Drunmere::LoadJPGBuf(uint8_t* output, int* width, int* height, const uint8_t* data, int size, bool bottomUp) {
  int w = 0, h = 0;
  if (size <= 0 || !bgrjpeg::ReadJpegSize(data, static_cast<size_t>(size), &w, &h)) return false;
  if (w != *width || h != *height) return false;
  std::vector<uint8_t> scratch;
  return bgrjpeg::DecodeToBgr(data, static_cast<size_t>(size), w, h, output, bottomUp, scratch);
}

long Drunmere::SaveJPGBuf(uint8_t* output, unsigned long capacity, const uint8_t* pixels, uint8_t* yuv, int width,
                          int height, int quality, bool bottomUp) {
  return bgrjpeg::EncodeBgr(pixels, width, height, TJSAMP_444, quality, bottomUp, yuv, output, capacity);
}

int Drunmere::CreateExifData(uint8_t* output, int capacity, const TagRawImageInfo& h, int bracket, int width,
                             int height) {
  if (!output || capacity < kExifBytesPlain) return -1;
  const std::vector<uint8_t>& templ = PanoExifTemplate(false);
  std::memcpy(output, templ.data(), kExifBytesPlain);

  char date[20];
  PanoDateTimeText(h, date);
  for (int at : {exif_plain::kDateTime, exif_plain::kDateTimeOriginal, exif_plain::kDateTimeDigitized})
    std::memcpy(output + at, date, 19);

  const int32_t lines = bracket == 0 ? h.shutterLines0 : bracket == 1 ? h.shutterLines1 : h.shutterLines2;
  const int32_t rows = bracket == 0 ? h.totalRows0 : bracket == 1 ? h.totalRows1 : h.totalRows2;
  const int32_t gain = bracket == 0 ? h.gain0 : bracket == 1 ? h.gain1 : h.gain2;
  PutU32(output + exif_plain::kExposureTime,
         static_cast<uint32_t>(static_cast<int64_t>(lines) * rows / 1200));
  PutU32(output + exif_plain::kExposureTime + 4, 100000);
  PutU32(output + exif_plain::kExposureProgram, h.isoMode == 1 ? 2u : 6u);
  PutU32(output + exif_plain::kIsoSpeed, static_cast<uint32_t>(static_cast<int64_t>(gain) * 100 / 16));
  PutU32(output + exif_plain::kExposureBias, static_cast<uint32_t>(h.evBiasMode));
  PutU32(output + exif_plain::kPixelXDimension, static_cast<uint32_t>(width));
  PutU32(output + exif_plain::kPixelYDimension, static_cast<uint32_t>(height));
  return kExifBytesPlain;
}

int Drunmere::CreateXmpData(uint8_t* output, int capacity, const TagRawImageInfo& header) {
  if (!output || capacity < kXmpBytes) return -1;
  return CreatePanoXmpData(output, static_cast<unsigned>(capacity), header);
}
