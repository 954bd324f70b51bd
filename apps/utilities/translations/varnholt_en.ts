<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Varnholt</name>
    <message>
        <source>Select the ori file (multiple selection is supported)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>ori File(*.ori)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No Ori file selected!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Number of photos should be between 14 and 30!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Invalid Email!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Invalid Password!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unkown error, please retry!</source>
        <translation>Unknown error, please retry!</translation>
    </message>
    <message>
        <source>Error accessing </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Incorrect email</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Incorrect password! You can retry </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> times today</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The calibration result is not valid!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select Directory to Save Camera Configuration File</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> save failed!</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>VarnholtClass</name>
    <message>
        <source>Varnholt</source>
        <translation>Varnholt</translation>
    </message>
    <message>
        <source>云空间账号(Email):</source>
        <translation>Cloud account (Email):</translation>
    </message>
    <message>
        <source>密码:</source>
        <translation>Password:</translation>
    </message>
    <message>
        <source>添加ori文件</source>
        <translation>Add ori files</translation>
    </message>
    <message>
        <source>删除ori文件</source>
        <translation>Delete ori files</translation>
    </message>
    <message>
        <source>开始校准</source>
        <translation>Start calibration</translation>
    </message>
    <message>
        <source>帮助</source>
        <translation>Help</translation>
    </message>
</context>
</TS>
