<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Varnholt</name>
    <message>
        <source>Select the ori file (multiple selection is supported)</source>
        <translation>选择ori文件(支持多选)</translation>
    </message>
    <message>
        <source>ori File(*.ori)</source>
        <translation>ori文件(*.ori)</translation>
    </message>
    <message>
        <source>No Ori file selected!</source>
        <translation>未选择ori文件!</translation>
    </message>
    <message>
        <source>Number of photos should be between 14 and 30!</source>
        <translation>照片数量应在14到30之间!</translation>
    </message>
    <message>
        <source>Invalid Email!</source>
        <translation>邮箱无效!</translation>
    </message>
    <message>
        <source>Invalid Password!</source>
        <translation>密码无效!</translation>
    </message>
    <message>
        <source>Unkown error, please retry!</source>
        <translation>未知错误,请重试!</translation>
    </message>
    <message>
        <source>Error accessing </source>
        <translation>访问出错: </translation>
    </message>
    <message>
        <source>Incorrect email</source>
        <translation>邮箱不正确</translation>
    </message>
    <message>
        <source>Incorrect password! You can retry </source>
        <translation>密码不正确!今天还可以重试 </translation>
    </message>
    <message>
        <source> times today</source>
        <translation> 次</translation>
    </message>
    <message>
        <source>The calibration result is not valid!</source>
        <translation>校准结果无效!</translation>
    </message>
    <message>
        <source>Select Directory to Save Camera Configuration File</source>
        <translation>选择保存相机配置文件的目录</translation>
    </message>
    <message>
        <source>File </source>
        <translation>文件 </translation>
    </message>
    <message>
        <source> save failed!</source>
        <translation> 保存失败!</translation>
    </message>
</context>
<context>
    <name>VarnholtClass</name>
    <message>
        <source>Varnholt</source>
        <translation>Varnholt 校准工具</translation>
    </message>
    <message>
        <source>云空间账号(Email):</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>密码:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>添加ori文件</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>删除ori文件</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>开始校准</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>帮助</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
