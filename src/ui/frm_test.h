// FrmTest: the program's window. A viewport with the picture, a button that
// repaints it with the oil-painting effect, one that opens another picture,
// and two scroll bars for the brush size and the smoothness.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "image/cimage.h"
#include "platform/forms.h"

namespace quorvel {

class FrmTest final : private CimageEvents {
 public:
  // Builds the window with its controls and the built-in picture, then runs Form_Load.
  FrmTest();
  ~FrmTest() override;

  // Shows the window centred on the screen with the focus on CmdBlur.
  void Show();

  // The window and its controls in creation order, which is also their
  // stacking order.
  forms::Form Me;
  forms::HScrollBar Smooth;
  forms::CommandButton CmdOpen;
  forms::PictureBox Container;
  forms::PictureBox Pic;
  forms::HScrollBar Radius;
  forms::CommandButton CmdBlur;
  forms::Label Label3;
  forms::Label Label2;
  forms::Label LblRadius;
  forms::Label Label1;

  // The image the effect runs on; exists from Form_Load to Form_Unload.
  std::unique_ptr<Cimage> Img;

  // Handlers, called by the forms layer.
  void Form_Load();
  void Form_Unload(int16_t& Cancel);
  void CmdBlur_Click();
  void CmdOpen_Click();
  void Img_Progressing(int32_t& Value);
  void Radius_Change();
  void Smooth_Change();
  void Pic_MouseDown(int16_t Button, int16_t Shift, float X, float Y);
  void Pic_MouseMove(int16_t Button, int16_t Shift, float X, float Y);

  // Puts `picture` into Pic and centres it in the viewport, as opening a file does.
  void ShowPicture(StdPictureRef picture);

  // Whether the last press of CmdBlur painted Pic (false while none has, and
  // after one that failed).
  bool LastRunPainted() const { return lastRunPainted_; }

  // Set by the window's extensions, empty by default: file types the open
  // dialog offers after its own four ("|Description|patterns…"), the folder
  // it starts in ("" lets the dialog choose), and who hears of a file opened
  // through it (the path as bytes).
  std::u16string MoreFileTypes;
  std::function<std::u16string()> OpenDialogFolder;
  std::function<void(const std::string& path)> FileOpened;

 private:
  void Progressing(int32_t& Value) override { Img_Progressing(Value); }

  float DownX = 0;
  float DownY = 0;
  float NewLeft = 0;
  float NewTop = 0;
  int32_t StartTick = 0;
  bool lastRunPainted_ = false;
};

// The built-in picture, decoded from the program's resources.
StdPictureRef DefaultPicture();

}  // namespace quorvel
